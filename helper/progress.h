// Progress lines for the front end: "PROGRESS:<percent>\n", one write each;
// a burn that reads the device back says how far that is with
// "VERIFY:<percent>\n" lines of the same form.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string_view>

#include "sys.h"

namespace helper {

class Progress {
 public:
  // `totalSize` of 0 or less means the size is unknown: no lines at all.
  // `kind` is the word before the colon.
  Progress(Syscalls& sys, int fd, int64_t totalSize, std::string_view kind = "PROGRESS")
      : sys_(&sys), fd_(fd), total_(totalSize), kind_(kind) {}
  virtual ~Progress() = default;
  Progress(const Progress&) = default;
  Progress& operator=(const Progress&) = default;
  Progress(Progress&&) = default;
  Progress& operator=(Progress&&) = default;

  // Reports that `done` bytes are through. The one failure is a reader that
  // went away (EPIPE), which is how a front end asks us to stop: it is
  // recorded as a cancel (cancel.h) and comes back as "standard output
  // closed". Any other failure to write is ignored. Several devices
  // written at once each report to a tally of their own (fan_out.h).
  virtual Outcome report(int64_t done);

 private:
  Syscalls* sys_;
  int fd_;
  int64_t total_;
  std::string_view kind_;
};

}  // namespace helper
