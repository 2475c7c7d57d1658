/*
 * Feeds compressed bytes to the codecs and makes the codec for a format. Input keeps one buffer,
 * in which the bytes from taken_ up to have_ are still to be used, while offset_ counts past the
 * last byte read. A codec looks at the pending bytes, then takes what it used. Members handles
 * what lies between two compressed members and keeps its state from one call to the next.
 */
#include "codec.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace helper {

namespace {

// Compressed bytes read at a time.
constexpr size_t kInputSize = size_t{256} * 1024;

}  // namespace

// A given stream wins; without one, a negative size makes `fd` itself the source in order, and
// otherwise stream_ stays -1 and reads go through pread.
Input::Input(int fd, int64_t size, std::function<void(int)> onError, int stream)
    : fd_(fd),
      size_(size),
      stream_(stream >= 0 ? stream : size < 0 ? fd : -1),
      onError_(std::move(onError)),
      buf_(kInputSize) {}

// No handler of ours runs in the decoder's process, so no signal breaks a
// read off with EINTR; any failure is the image's.
ssize_t Input::readSome(uint8_t* into, size_t len, int64_t at) {
  const ssize_t n = inOrder() ? ::read(stream_, into, len) : ::pread(fd_, into, len, at);
  if (n < 0) onError_(errno);
  return n;
}

bool Input::refill() {
  if (taken_ < have_) return true;
  if (end_) return false;
  const ssize_t n = readSome(buf_.data(), buf_.size(), offset_);
  have_ = n > 0 ? static_cast<size_t>(n) : 0;
  taken_ = 0;
  offset_ += static_cast<int64_t>(have_);
  end_ = have_ == 0;
  return !end_;
}

void Input::fillTo(size_t n) {
  // Without this cap, a full buffer would ask for 0 bytes and take the 0 it got for the end of the
  // data.
  n = std::min(n, buf_.size());
  if (have_ - taken_ >= n) return;
  // Moved to the front, so that the bytes wanted sit together.
  std::memmove(buf_.data(), buf_.data() + taken_, have_ - taken_);
  have_ -= taken_;
  taken_ = 0;
  while (have_ < n && !end_) {
    const ssize_t got = readSome(buf_.data() + have_, buf_.size() - have_, offset_);
    if (got <= 0) {
      end_ = true;
      break;
    }
    have_ += static_cast<size_t>(got);
    offset_ += got;
  }
}

void Input::seek(int64_t offset) {
  offset_ = offset;
  have_ = taken_ = 0;
  end_ = false;
}

bool Input::readAt(int64_t offset, std::span<uint8_t> into) {
  while (!into.empty()) {
    const ssize_t n = ::pread(fd_, into.data(), into.size(), offset);
    if (n < 0) onError_(errno);
    if (n <= 0) return false;
    into = into.subspan(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

std::optional<Step> Members::between(Input& in) {
  if (state_ == Inside) return std::nullopt;
  const auto input = in.pending();
  const bool ending = input.empty() && in.atEnd();
  if (ending) return Step{.status = Step::Ended};
  if (input.empty()) return Step{};
  if (state_ == Between) {
    // Nothing is taken here, so the codec sees the new member from its first byte.
    if (input[0] != 0) {
      state_ = Inside;
      return std::nullopt;
    }
    state_ = Padding;
  }
  // Once padding has begun, a nonzero byte is corruption, even in a later piece and even if it
  // would start another member.
  if (std::ranges::any_of(input, [](uint8_t b) { return b != 0; })) {
    return Step::failedWith(kCorrupt);
  }
  in.take(input.size());
  return Step{};
}

std::unique_ptr<Codec> makeCodec(Compression format, uint32_t threads) {
  switch (format) {
#define QUILMORA_CODEC_CASE(name, suffix, content, make) \
  case Compression::name: return make(threads);
    QUILMORA_COMPRESSIONS(QUILMORA_CODEC_CASE)
#undef QUILMORA_CODEC_CASE
  }
  return nullptr;
}

int64_t monotonicNs() {
  timespec now{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened before the multiplication, which a 32-bit time_t would overflow after two seconds.
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace helper
