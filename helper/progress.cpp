#include "progress.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "cancel.h"

namespace helper {

Outcome Progress::report(int64_t done) {
  // Once a cancel signal came, no more lines: a write could block on a full
  // pipe with no signal left to interrupt it.
  if (total_ <= 0 || cancelSignal() != 0) return {};
  std::array<char, 32> line{'P', 'R', 'O', 'G', 'R', 'E', 'S', 'S', ':'};
  auto [end, ec] = std::to_chars(line.data() + 9, line.data() + line.size() - 1,
                                 done * 100 / total_);
  (void)ec;  // an int64_t always fits in 22 bytes
  *end++ = '\n';
  const auto len = static_cast<size_t>(end - line.data());
  // A line is far below PIPE_BUF, so a pipe takes it whole or not at all. A
  // write blocked on a full pipe that nobody reads is interrupted by a cancel
  // signal; the line is then given up, and the caller sees the signal at its
  // next step.
  ssize_t n = -1;
  do n = sys_->write(fd_, line.data(), len);
  while (n < 0 && errno == EINTR && cancelSignal() == 0);
  if (n < 0 && errno == EPIPE) return fail("standard output closed");
  return {};
}

Outcome Progress::keepGoing() {
  if (auto go = checkCancel(); !go) return go;
  pollfd p{fd_, 0, 0};
  if (sys_->poll(&p, 1, 0) > 0 && (p.revents & POLLERR) != 0) {
    return fail("standard output closed");
  }
  return {};
}

}  // namespace helper
