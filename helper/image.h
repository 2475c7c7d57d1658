// The image a command reads from, handed out a chunk at a time: what burn and
// verify see of it, whether it is read as it is or decoded (open_image.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "digest.h"
#include "error.h"

namespace helper {

// A part of a chunk, [begin, end) in bytes from the chunk's start.
struct Piece {
  size_t begin = 0;
  size_t end = 0;
};

class Image {
 public:
  virtual ~Image() = default;

  // The next chunk of the data, kChunkSize bytes (chunk.h) unless the data
  // ends first; empty at the end. It stays valid until the next call. Errors
  // read "read <path>: <reason>".
  virtual Result<std::span<const char>> next() = 0;

  // The next chunk, as next(), for a reader that needs only the `wanted`
  // pieces of it (in order, apart): an image that can read at offsets reads
  // those alone, and the rest of the chunk holds anything; one that cannot
  // (a pipe, a decoder, a hashed image) hands out the whole chunk. A reader
  // calls one of the two throughout, not both.
  virtual Result<std::span<const char>> nextOnly(std::span<const Piece> wanted) {
    (void)wanted;
    return next();
  }

  // Whether nextOnly() hands out every byte of its chunks as the image holds
  // them: true unless it reads at offsets only the pieces asked for.
  [[nodiscard]] virtual bool readsWhole() const { return true; }

  // The size of the data in bytes when known before reading it: a file's
  // size, a block device's capacity, the size a compressed image states. 0
  // where it is not known (a pipe, a gzip file).
  [[nodiscard]] virtual int64_t size() const = 0;

  // How far the data handed out so far goes, out of what. For data of known
  // size: bytes handed out of size(). A total of 0 means no measure at all
  // (a pipe).
  [[nodiscard]] virtual int64_t progressDone() const = 0;
  [[nodiscard]] virtual int64_t progressTotal() const = 0;

  // Reads what is left to learn whether the image itself is sound: a
  // decoded image proves itself (checksums, its stated size) only at its
  // end. A plain image has nothing to prove. `keepGoing` is asked before
  // each chunk, so that a cancel still ends the wait.
  virtual Outcome checkRest(const std::function<Outcome()>& keepGoing) = 0;

  // For a command that checks the image against a published digest, asked
  // before the first next(): from then on the data is hashed as it is
  // handed out, from our own memory, so that what is hashed is what is
  // written. A compressed image's file is hashed too, as we read it for its
  // decoder, when it was opened for a checked command (openImage): the
  // decoder is given no other bytes to decode. A command that does not ask
  // pays for none of it.
  virtual void startHashing() = 0;

  // Once next() has returned the end: the digests. A compressed file's rest,
  // which its decoder did not need, is read first. Errors read "read <path>:
  // <reason>".
  virtual Result<ImageDigests> digests() = 0;

  [[nodiscard]] virtual const std::string& path() const = 0;
};

}  // namespace helper
