#include "progress.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "cancel.h"

namespace helper {

Outcome Progress::report(int64_t done) {
  // Once a cancel came, no more lines: nobody may be reading them.
  if (total_ <= 0 || cancelPending()) return {};
  std::array<char, 48> line{};
  char* const digits = std::ranges::copy(kind_.substr(0, 16), line.data()).out;
  *digits = ':';
  auto [end, ec] = std::to_chars(digits + 1, line.data() + line.size() - 1, done * 100 / total_);
  (void)ec;  // an int64_t always fits in 22 bytes, after a kind of at most 16
  *end++ = '\n';
  const auto len = static_cast<size_t>(end - line.data());
  // A line is far below PIPE_BUF, so a pipe takes it whole or not at all. A
  // write blocked on a full pipe that nobody reads is broken off by a cancel
  // (or by the output watch's tick, after which it is made again); after a
  // cancel the line is given up, and the caller sees the cancel at its next
  // step.
  if (writeOnce(*sys_, fd_, {line.data(), len}) < 0 && errno == EPIPE) {
    noteOutputClosed();
    return checkCancel();
  }
  return {};
}

}  // namespace helper
