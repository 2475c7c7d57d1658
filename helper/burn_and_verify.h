// burn and verify of one device, each a run of the transfer with its sinks:
// the checks and the device writer (and, for burn --verify, the digests of
// what was written, read back afterwards), or the checks, the comparer and
// the lines.
#pragma once

#include <unistd.h>

#include "image.h"
#include "plan.h"
#include "read_back.h"
#include "sys.h"
#include "target.h"

namespace helper {

// burn: the plan's bytes of `image` written onto `target`, one
// "PROGRESS:<n>\n" line to `progressFd` once each chunk is on the device,
// the last after the final flush. A checked plan holds the device's first
// chunk as zeros until the image has proven itself (range by range, and
// against its published digest), then writes it last; a failure or a cancel
// leaves it zero. A wrong digest is "wrong image: ..." (checkDigest,
// digest.h). With `readBack`, which opens the image again should a chunk
// differ, the device is read back (read_back.h) before the first chunk is
// written, with "VERIFY:<n>\n" lines, and that chunk last of all; a
// difference, a failure or a cancel leaves it zero.
Outcome burn(Image& image, Plan& plan, const Target& target, Syscalls& sys = realSyscalls(),
             int progressFd = STDOUT_FILENO, const ImageOpener* readBack = nullptr);

// verify: the plan's bytes of `target`, read from the medium, compared with
// `image`; a line after each chunk compared. The first difference is
// "verify failed: <device> differs from <iso> at byte <N>"; a device that is
// too short, "verify failed: <device> ends at byte <N>, before the end of
// <iso>". An image that proves itself only at its end, or one checked
// against a published digest, is read to its end first: its own fault, a
// range that is not the map's, or a wrong digest is told instead.
Outcome verify(Image& image, Plan& plan, const Target& target, Syscalls& sys = realSyscalls(),
               int progressFd = STDOUT_FILENO);

}  // namespace helper
