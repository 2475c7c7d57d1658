// The image a command reads from: a source of chunks, whether the file is
// read as it is or decoded (open_image.h). It fills buffers of ours, so
// that what is hashed, written and compared is in memory that nobody else
// can change.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "digest.h"
#include "error.h"
#include "plan.h"

namespace helper {

// What a fill put in the buffer.
struct Filled {
  size_t len = 0;     // the chunk's length: kChunkSize unless the data ends first; 0 at the end
  bool whole = true;  // every byte of it, not only the pieces asked for
};

class Image {
 public:
  virtual ~Image() = default;

  // Fills `into` (kChunkSize bytes of ours) with the next chunk of the data:
  // all of it, or with `all` false, the `wanted` pieces at least (in order,
  // apart). An image that can read at offsets then reads those alone and
  // leaves the rest as it was; one that cannot (a pipe, a decoder) fills the
  // whole chunk. A reader asks in one way throughout. Errors read "read
  // <path>: <reason>".
  virtual Result<Filled> fill(std::span<char> into, bool all, std::span<const Piece> wanted) = 0;

  // The size of the data in bytes when known before reading it: a file's
  // size, the size a compressed image states. 0 where it is not known (a
  // pipe, a gzip file).
  [[nodiscard]] virtual int64_t size() const = 0;

  // How far the data handed out so far goes, out of what. For data of known
  // size: bytes handed out of size(). A total of 0 means no measure at all
  // (a pipe).
  [[nodiscard]] virtual int64_t progressDone() const = 0;
  [[nodiscard]] virtual int64_t progressTotal() const = 0;

  // Whether the image proves itself only at its end (a decoder's checksums
  // and stated size): a verdict about the device then waits until all of it
  // has been read, so that a corrupt image is not blamed on the device.
  [[nodiscard]] virtual bool provesAtEnd() const = 0;

  // For a command that checks the image against a published digest, asked
  // before the first fill: a compressed image's file is hashed too, read by
  // us (never trusted to the decoder). A command that does not ask pays for
  // none of it.
  virtual void startHashing() = 0;

  // Once the data has ended: what the image knows of its digests besides
  // the data's, which the reader takes itself. The file's rest, which the
  // decoder did not need, is read here. Errors read "read <path>: <reason>".
  virtual Result<ImageDigests> digests() = 0;

  [[nodiscard]] virtual const std::string& path() const = 0;
};

}  // namespace helper
