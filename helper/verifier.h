// The verify operation: what is on the device, compared with the image.
#pragma once

#include <unistd.h>

#include <string>

#include "caller.h"
#include "sys.h"

namespace helper {

// Compares the first bytes of `devicePath` with all of `isoPath`, in 1 MiB
// chunks, reading the device itself rather than the page cache wherever the
// kernel lets us (see verifier.cpp). After each chunk compared, one
// "PROGRESS:<n>\n" line goes to `progressFd`. The first difference is
// "verify failed: <device> differs from <iso> at byte <N>"; a device that is
// too short is "verify failed: <device> ends at byte <N>, before the end of
// <iso>". The device is opened read-only and not exclusively.
Outcome verify(const std::string& isoPath, const std::string& devicePath,
               Syscalls& sys = realSyscalls(), int progressFd = STDOUT_FILENO,
               const OnBehalf& caller = {});

}  // namespace helper
