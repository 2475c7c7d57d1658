// What keeps a block device busy. The kernel refuses an exclusive open with
// EBUSY and no more; the person at the desktop needs to know that the stick is
// mounted, or swap, or under device-mapper, or open in some program, to do
// anything about it. This finds out, in words that fit the one-line message:
// "/dev/sdb1 is mounted on /media/user/STICK".
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "block_names.h"

namespace helper {

// Who holds the device `names` describes (its partitions included, and a
// partition's disk), in the order the kernel's own holders are most likely
// the cause: file systems mounted from it (mountinfo, by device number), swap,
// holders in the block-device directory (device-mapper, RAID); only if none
// of them is found, the processes that have it open (other than `self`).
// Joined with ", "; empty when nothing is found. Text from the system (mount
// points, device-mapper and process names) is made printable.
std::string describeHolders(const BlockNames& names, const KernelRoots& roots = {},
                            pid_t self = ::getpid());

// The file systems mounted read-write from the device `names` describes (its
// partitions and a partition's disk included), as describeHolders words
// them; empty when there are none. An image read from under one of them
// would not be consistent.
std::string describeWritableMounts(const BlockNames& names, const KernelRoots& roots = {});

}  // namespace helper
