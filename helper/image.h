// The image a command reads from, opened once and sized once.
//
// An image whose name ends in .xz, .zst, .gz or .bz2 and whose first bytes
// are that format's magic number is read decompressed: a child process with
// no rights of ours decodes it (decompress.h) and sends the data back
// through a pipe. Every other image is read as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "caller.h"
#include "child.h"
#include "sys.h"

namespace helper {

class Image {
 public:
  // Fills `buf` whole unless the data ends first (short reads from a pipe
  // are joined up); 0 at the end. Errors read "read <path>: <reason>".
  Result<size_t> read(std::span<char> buf);

  // The size of the data in bytes when known before reading it: a file's
  // size, a block device's capacity, the size a compressed image states. 0
  // where it is not known (a pipe, a gzip file).
  [[nodiscard]] int64_t size() const { return size_; }

  // How far the data delivered so far goes, out of what. For data of known
  // size: bytes delivered out of size(). For a compressed image that does
  // not state its size: the compressed bytes it took to make the data
  // delivered so far, out of the compressed file's size, all of it once the
  // data has ended. A total of 0 means no measure at all (a pipe).
  [[nodiscard]] int64_t progressDone() const;
  [[nodiscard]] int64_t progressTotal() const;

  [[nodiscard]] const std::string& path() const { return file_.path(); }

 private:
  friend Result<Image> openImage(const std::string& isoPath, const OnBehalf& caller,
                                 Syscalls& sys);
  Image(File file, int64_t size) : file_(std::move(file)), size_(size) {}

  Result<size_t> readDecompressed(std::span<char> buf);
  // Reads the next record header from the decompressor and acts on it.
  Outcome nextRecord();
  // Ends the decompressor and remembers why the data stops here.
  Error stop(Error why);
  Error stop(std::string_view reason);  // "read <path>: <reason>"
  Error childGone();

  // The image itself, or for a compressed one the pipe from its decompressor
  // (named after the image, so that errors name the image).
  File file_;
  ChildProcess decompressor_;  // destroyed (killed and reaped) before the pipe closes
  int64_t size_ = 0;
  int64_t delivered_ = 0;  // bytes of data handed out by read()

  bool compressed_ = false;
  bool seenSize_ = false;
  bool sizeStated_ = false;
  int64_t compressedSize_ = 0;
  int64_t consumed_ = 0;        // compressed bytes behind the data delivered
  int64_t recordConsumed_ = 0;  // the same for the record being delivered
  uint32_t left_ = 0;           // bytes of that record still in the pipe
  bool ended_ = false;
  std::optional<Error> failed_;  // why the data stopped, told at the next read
};

// Opens `isoPath` for reading with the caller's rights and takes its size;
// for a compressed image, starts its decompressor and takes the size it
// states. "failed to open iso: ..." when it cannot be opened or sized, or its
// decompressor cannot be started or fails before the first record.
Result<Image> openImage(const std::string& isoPath, const OnBehalf& caller = {},
                        Syscalls& sys = realSyscalls());

}  // namespace helper
