// Several devices for one command (--also=<device>): each found, measured
// and locked as the one device is (target.h), and none named twice. Two
// paths to one device, or a partition and its disk, would have the
// command write one medium twice over, or lock one disk against itself.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "block_names.h"
#include "caller.h"
#include "device_lock.h"
#include "error.h"
#include "sys.h"
#include "target.h"

namespace helper {

// Finds every path of `paths`, in order, with findTarget. First, before any
// is locked, two paths that name one device are refused, naming both:
// "failed to open device: <a> and <b> are the same device", "failed to
// open device: <a> is a partition of <b>", "failed to open device: <a> and
// <b> are on the same disk". A path that cannot be found at all is told by
// findTarget, in its turn.
Result<std::vector<Target>> findTargets(std::span<const std::string> paths, LockMode mode,
                                        const OnBehalf& caller = {},
                                        Syscalls& sys = realSyscalls(),
                                        const KernelRoots& roots = {});

}  // namespace helper
