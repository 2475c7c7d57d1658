// The verify operation: what is on the device, compared with the image.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>

#include "digest.h"
#include "image.h"
#include "sys.h"
#include "target.h"

namespace helper {

// Compares the first bytes of `target` with all of `image`, in 1 MiB
// chunks, reading the device itself rather than the page cache wherever the
// kernel lets us (see verifier.cpp). After each chunk compared, one
// "PROGRESS:<n>\n" line goes to `progressFd`. The first difference is
// "verify failed: <device> differs from <iso> at byte <N>"; a device that is
// too short is "verify failed: <device> ends at byte <N>, before the end of
// <iso>". The device is opened read-only and not exclusively; a block
// device's disk is held with a shared lock (target.h), so a burn cannot
// rewrite it meanwhile.
//
// With `expected`, the image is proven as well: once all of it has been
// read (after a difference too), its digest, of the file or of the decoded
// data, must be `expected`, or the verdict is "wrong image: ..."
// (checkDigest, digest.h) instead of anything said about the device.
Outcome verify(Image& image, const Target& target, Syscalls& sys = realSyscalls(),
               int progressFd = STDOUT_FILENO, const std::optional<Digest>& expected = {});

}  // namespace helper
