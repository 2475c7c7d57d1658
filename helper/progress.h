// Progress lines for the front end: "PROGRESS:<percent>\n", one write each.
#pragma once

#include <unistd.h>

#include <cstdint>

#include "sys.h"

namespace helper {

class Progress {
 public:
  // `totalSize` of 0 or less means the size is unknown: no lines at all.
  Progress(Syscalls& sys, int fd, int64_t totalSize) : sys_(&sys), fd_(fd), total_(totalSize) {}

  // Reports that `done` bytes are through. The one failure is a reader that
  // went away (EPIPE), which is how a front end asks us to stop: it is
  // recorded as a cancel (cancel.h) and comes back as "standard output
  // closed". Any other failure to write is ignored.
  Outcome report(int64_t done);

  // Whether to go on with the next chunk: fails with the reason of a cancel
  // once one came, or with "standard output closed" once the reader is gone,
  // told without writing: a pipe whose reading end is closed polls as
  // POLLERR, a socket whose peer closed it (front ends built on an event
  // loop hand their children socket pairs) as POLLHUP. A front end can so
  // cancel even a copy that prints no lines (an image of unknown size), and
  // a copy stops before its next chunk, not after it.
  Outcome keepGoing();

 private:
  Syscalls* sys_;
  int fd_;
  int64_t total_;
};

}  // namespace helper
