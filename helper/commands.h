// The commands as the front end runs them: the order of their steps,
// and what the process needs before any of them. The image comes before the
// device, and is checked before the device is touched; the room on the
// device before a format; the device's lock before any tool runs on it.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

#include "caller.h"
#include "error.h"
#include "options.h"
#include "sys.h"
#include "tool.h"

namespace helper {

// What the tests put in place of the real system: the calls made on the
// image and the device, where progress lines go, and how tools are run.
struct Seams {
  Syscalls* sys = &realSyscalls();
  int progressFd = STDOUT_FILENO;
  ToolRunner run = runTool;
};

// How a command's failure is told, the one rule for it: a failure while a
// cancel is pending is the cancel's doing, whatever call it broke off (an
// open, a read, a lock, a tool), and is told as "<command> cancelled:
// <reason>" under the name of the command the front end ran. Any other
// failure is told as it is. The commands below answer through it.
Error told(std::string_view command, const Error& error);

// burn <iso> <device> [--format] [--verify] [--sha256=<hex>]: the image opened (and
// its decompressor started), the device found and locked, the room checked,
// then with `options.format` the format, then the copy, checked against
// `options.sha256` where one is given, and read back with `options.verify`.
// With `options.also`, every device is found, checked and locked before any
// is formatted, and all are written from one read of the image (fan_out.h).
Outcome burnCommand(const std::string& iso, const std::string& device, const Options& options,
                    const OnBehalf& caller = {}, const Seams& seams = {});

// format <device>: the path's rules, the device found and locked, the format.
Outcome formatCommand(const std::string& device, const OnBehalf& caller = {},
                      const Seams& seams = {});

// check <device>: the path's rules, the device found and locked as for a
// format, then the capacity check (capacity_check.h), which erases it.
Outcome checkCommand(const std::string& device, const OnBehalf& caller = {},
                     const Seams& seams = {});

// verify <iso> <device> [--sha256=<hex>]: the image opened, the device
// found and locked shared, the comparison, and the image's digest where one
// is given; with `options.also`, every device compared against one read.
Outcome verifyCommand(const std::string& iso, const std::string& device, const Options& options,
                      const OnBehalf& caller = {}, const Seams& seams = {});

// backup <device> <image> [--size=partitions]: the image's name checked
// (backup.h), the device found and locked shared, refused when a file
// system is mounted read-write from it, its size (the whole device, or with
// `options.partitions` the end of its last partition), then the backup.
Outcome backupCommand(const std::string& device, const std::string& image,
                      const Options& options, const OnBehalf& caller = {},
                      const Seams& seams = {});

// Makes the process fit to run a command, whatever state whoever started us
// left it in: descriptors 0, 1 and 2 held (by /dev/null where one was
// closed), the signal dispositions and mask that the commands rely on, and
// the cancel signals caught. "open /dev/null: <reason>" if a gap cannot be
// filled.
Outcome prepareProcess();

}  // namespace helper
