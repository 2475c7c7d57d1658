// The image a command reads from, opened once and sized once, handed out a
// chunk at a time.
//
// An image whose name ends in .xz, .zst, .gz, .bz2 or .zip, in any case, is
// read decoded (decoded_image.h); every other image is read as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "caller.h"
#include "sys.h"

namespace helper {

class Image {
 public:
  virtual ~Image() = default;

  // The next chunk of the data, kChunkSize bytes (chunk.h) unless the data
  // ends first; empty at the end. It stays valid until the next call. Errors
  // read "read <path>: <reason>".
  virtual Result<std::span<const char>> next() = 0;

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

  [[nodiscard]] virtual const std::string& path() const = 0;
};

// Opens `isoPath` for reading with the caller's rights and takes its size;
// for a compressed image, starts its decoder and takes the size it states.
// "failed to open iso: ..." when it cannot be opened or sized, or its decoder
// cannot be started or fails before the size; "failed to open iso: <path>:
// not xz data" (and so on) for a file whose content is not what its name says.
Result<std::unique_ptr<Image>> openImage(const std::string& isoPath, const OnBehalf& caller = {},
                                         Syscalls& sys = realSyscalls());

}  // namespace helper
