// The compressor: what runs in the child process that turns the raw bytes
// a backup reads into a compressed image, with no rights of ours.
//
// The child is a sandboxed one of the encoder's kind (sandboxed_child.h):
// the caller's own ids, no capabilities, and little more than the system
// calls encoding needs. It holds the pipe we hand it the raw bytes through,
// in order, the image file we opened with the caller's rights, which it only
// writes, and the pipe of frames it tells us its end on. The compressed
// bytes go straight to the file: they never pass through root, which has no
// use for them, and a child taken over gains nothing by them that the
// caller did not have (the file is theirs).
#pragma once

#include <cstdint>
#include <memory>

#include "compression.h"
#include "sandboxed_child.h"

namespace helper {

// Everything the child gets, decided before the fork.
struct CompressJob {
  Compression format = Compression::Zstd;  // Xz, Zstd or Gzip
  int output = -1;       // the image file, written in order
  int stream = -1;       // the raw bytes, in order, as we read them
  uint32_t threads = 1;  // encoder threads, where the format has any
};

// The levels, chosen for speed: the encoder must keep up with a stick's
// reads on an ordinary machine, and what a card holds besides its files
// (zeros, erased blocks) shrinks as well at a low level as at a high one.
// zstd's default level, 3, runs at hundreds of MB/s a worker; xz's preset
// 1 is its fastest that still finds long matches (at the default, 6, one
// core manages a few MB/s, slower than a stick); gzip's level 1, since zlib
// has one thread only.
inline constexpr int kZstdLevel = 3;
inline constexpr uint32_t kXzPreset = 1;
inline constexpr int kGzipLevel = 1;

class Encoder;

// The encoder child's work. Before its filter, the encoder is made (xz's
// threads and their memory, zstd's workers); under it, the raw bytes are
// read, encoded and written until their pipe ends, and the child ends with
// its end frame or its failure.
class Compressor final : public ChildWork {
 public:
  explicit Compressor(const CompressJob& job);
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  void prepare() override;
  [[noreturn]] void run(int out) override;

 private:
  CompressJob job_;
  std::unique_ptr<Encoder> encoder_;
};

}  // namespace helper
