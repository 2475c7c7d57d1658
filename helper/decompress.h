// The decompressor: what runs in the child process that turns a compressed
// image into its data, with no rights of ours, and the records it sends back.
//
// The data in a compressed image is whatever its author made it, and the
// decoders parsing it are large; none of that runs as root. The child is a
// sandboxed one of the decoder's kind (sandboxed_child.h): an unprivileged
// user with no capabilities, and little more than the system calls decoding
// needs. It holds two descriptors, the image, which it only reads, and the
// pipe of control messages it writes to, and the ring it decodes into
// (channel.h); for a checked command a third, the pipe the parent hands it
// the image's bytes through, the very bytes the parent hashes: those alone
// are decoded.
#pragma once

#include <cstdint>
#include <memory>

#include "channel.h"
#include "codec.h"
#include "compression.h"
#include "sandboxed_child.h"

namespace helper {

// Everything the child gets, decided before the fork.
struct DecompressJob {
  Compression format = Compression::Xz;
  int image = -1;     // the compressed image
  int64_t bytes = 0;  // its size where it has offsets (read with pread); -1 for a pipe
  // Where the bytes to decode come from, in order, as the parent read and
  // hashed them; the image is then read only at offsets, to look ahead
  // (the size it states, a zip's directory). -1: from the image.
  int stream = -1;
  const Ring* ring = nullptr;  // shared with the parent, mapped before the fork
  uint32_t threads = 1;  // decoder threads, where the format has any
};

// The decoder child's work. Before its filter, the codec is made, where it
// may still set up what it needs (zip's reader its formats, xz what memory
// its threads may take); under it, the image is checked to be the format
// its name says, its size stated, its data decoded into the ring chunk by
// chunk, and the child ends with the end or a failure.
class Decompressor final : public ChildWork {
 public:
  explicit Decompressor(const DecompressJob& job) : job_(job) {}
  void prepare() override;
  [[noreturn]] void run(int out) override;

 private:
  DecompressJob job_;
  std::unique_ptr<Codec> codec_;
};

}  // namespace helper
