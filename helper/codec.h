// What one compressed format is to the decoder: its signature, the size its
// data states, and one decoding step. The loop that drives a codec, and the
// sandbox it runs in, are the decompressor's (decompress.cpp); each format
// lives in a codec_<format>.cpp of its own and a row of the formats
// (compression.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "compression.h"
#include "decoder_failure.h"

namespace helper {

// The compressed bytes, in order: from the image's descriptor, with pread
// where the file has offsets (the parent shares the description, and its
// offset is not ours to move), with read from a pipe; or, for a checked
// command, from the pipe the parent writes the file's bytes to as it hashes
// them, the file itself then read only at offsets, to look ahead. A failed
// read ends the child through `onError`, with the errno.
class Input {
 public:
  // `size`: the file's size where it has offsets, -1 for a pipe. `stream`:
  // where the bytes come from in order, if not from `fd`.
  Input(int fd, int64_t size, std::function<void(int)> onError, int stream = -1);

  // The bytes read and not yet taken.
  [[nodiscard]] std::span<const uint8_t> available() const {
    return {buf_.data() + taken_, have_ - taken_};
  }
  void take(size_t n) { taken_ += n; }
  // What a codec decodes from: the bytes read and not yet taken, the next
  // piece read first once all of the last one are taken; empty only at the
  // end. A library that reads through callbacks keeps pointing into the
  // piece it was given, so nothing else reads a new one meanwhile.
  std::span<const uint8_t> pending() {
    (void)refill();
    return available();
  }
  // Reads until `n` bytes are available or the data ends: a pipe may hand
  // out a signature in pieces.
  void fillTo(size_t n);
  [[nodiscard]] bool atEnd() const { return end_; }
  // Compressed bytes taken so far.
  [[nodiscard]] int64_t consumed() const { return offset_ - static_cast<int64_t>(have_ - taken_); }

  // Random access, for a format whose reader must look elsewhere first (zip
  // keeps its directory at the end); only where `seekable`.
  [[nodiscard]] bool seekable() const { return size_ >= 0; }
  [[nodiscard]] int64_t size() const { return size_; }
  // Whether the bytes come in order only, never sought: from a pipe, or
  // from the parent. What is decoded from them is all that may decide what
  // the data is; what is read at offsets only looks ahead.
  [[nodiscard]] bool inOrder() const { return stream_ >= 0; }
  // The same file read at offsets from its start, for a reader that looks
  // elsewhere first; only where `seekable`.
  [[nodiscard]] Input atOffsets() const { return {fd_, size_, onError_}; }
  // Only where not inOrder().
  void seek(int64_t offset);
  // pread, retried after short reads: false if the data ends first.
  bool readAt(int64_t offset, std::span<uint8_t> into);
  [[nodiscard]] int fd() const { return fd_; }

 private:
  // Reads the next piece once all of the last one is taken; false at the end.
  bool refill();
  ssize_t readSome(uint8_t* into, size_t len, int64_t at);

  int fd_;
  int64_t size_;
  int stream_;  // -1: read `fd_` with pread
  std::function<void(int)> onError_;
  std::vector<uint8_t> buf_;
  size_t have_ = 0;
  size_t taken_ = 0;
  int64_t offset_ = 0;  // of the byte after the last one read
  bool end_ = false;
};

// What one call of Codec::decode did.
struct Step {
  size_t made = 0;  // bytes written to the front of `out`
  enum Status : uint8_t { Going, Ended, Failed } status = Going;
  Failure failure = kCorrupt;  // when Failed
  uint32_t detail = 0;         // when Failed with kFileCount: the count

  // A failure, after `made` bytes of output that still go out.
  static Step failedWith(Failure why, size_t made = 0, uint32_t detail = 0) {
    return {.made = made, .status = Failed, .failure = why, .detail = detail};
  }
};

// The size of the decoded data as the file states it, or why the file is
// refused instead: an archive's reader finds out while it looks for the size
// whether the archive holds one regular file.
struct Stated {
  int64_t bytes = -1;    // -1: not stated
  bool atLeast = false;  // what a pipe shows of its first frame only: more may follow
  std::optional<Step> refused = std::nullopt;  // a failed step, when the file is refused
};

class Codec {
 public:
  virtual ~Codec() = default;
  // Whether the file begins as this format does: `head` holds its first
  // bytes, kHeadBytes of them unless the file is shorter.
  [[nodiscard]] virtual bool signature(std::span<const uint8_t> head) const = 0;
  // The size the decoded data will have, as the file states it; not stated
  // where it does not, or where finding out would take longer than it is
  // worth. An archive may refuse the file instead (Stated::refused).
  virtual Stated statedSize(Input& in) = 0;
  // Decodes what it can of in.pending() into `out`, taking what it used.
  virtual Step decode(Input& in, std::span<uint8_t> out) = 0;
};

inline constexpr size_t kHeadBytes = 16;

// What comes after a gzip member or a bzip2 stream, as their tools read it:
// another one, the end, or zero bytes to the end (padding that a transfer in
// blocks, or dd conv=sync, leaves), and nothing else.
class Members {
 public:
  // A member has ended.
  void ended() { state_ = Between; }
  // Outside a member: the step to return. Nothing while in one, or when the
  // next one begins at in.available().
  std::optional<Step> between(Input& in);

 private:
  enum State : uint8_t { Inside, Between, Padding } state_ = Inside;
};

// The bound on looking for a stated size: past it, a file of a great many
// streams or frames is decoded at once, its progress counted in compressed
// bytes, so that the first chunk is never long in coming.
inline constexpr int64_t kSizeProbeNanoseconds = 250'000'000;
// CLOCK_MONOTONIC in nanoseconds, for that bound.
int64_t monotonicNs();

// Each format's codec, named in its row of the formats (compression.h),
// with as many decoder threads as it may run where it has any. Made before
// the sandbox's filter: xz's reads what memory the machine and the
// process's limits leave for its threads.
#define QUILMORA_CODEC_MAKER(name, suffix, content, make) \
  std::unique_ptr<Codec> make(uint32_t threads);
QUILMORA_COMPRESSIONS(QUILMORA_CODEC_MAKER)
#undef QUILMORA_CODEC_MAKER

// The codec of `format`.
std::unique_ptr<Codec> makeCodec(Compression format, uint32_t threads);

}  // namespace helper
