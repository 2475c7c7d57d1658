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

 private:
  Syscalls* sys_;
  int fd_;
  int64_t total_;
};

}  // namespace helper
