// The capacity check: whether a device holds as much as it claims. A fake
// stick claims 64 GB and holds 8: writes past its real size wrap onto its
// start or vanish. Tagged blocks are written across the whole claimed
// capacity and read back from the medium; on a fake, the real size is
// narrowed down to a MiB. Whatever the device held is gone afterwards.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>

#include "error.h"
#include "sys.h"
#include "target.h"
#include "tool.h"

namespace helper {

// How much a pass writes. The base, the device's first bytes, is written
// after every other block of a pass and so pushes them out of any cache of
// the device smaller than itself; the probes, one chunk each, stand in every
// stripe of the claimed capacity at a random place, and on every power of
// two. A stripe of half the base puts a probe within a base's length above
// any real size, whose wrap then lands in the base.
struct CheckSizes {
  int64_t base = int64_t{512} << 20;
  int64_t stripe = int64_t{256} << 20;
  // Probes per narrowing round between the highest good chunk and the
  // lowest bad one.
  size_t candidates = 63;
};

// One tagged block of the pattern, for `offset` on the device in pass
// `round` of the run salted with `salt`: a header (magic, salt, offset,
// round), filler drawn from the header, and a checksum over all before it.
// The last block may be cut short by `out`. Exposed for the tests.
void patternBlock(std::span<char> out, std::span<const uint64_t, 2> salt, int64_t offset,
                  uint64_t round);
inline constexpr size_t kCheckBlock = 4096;

// Checks `target`, a block device found and locked exclusively: unmounts
// what is mounted from it, writes and reads back, with a "PROGRESS:<n>"
// line to `progressFd` for each chunk. A genuine device: success. A fake:
// "check failed: <device> holds <real> of the <claimed> it claims". A
// cancel: checkCancel()'s error, within a chunk.
Outcome checkCapacity(const Target& target, const ToolRunner& run = runTool,
                      Syscalls& sys = realSyscalls(), int progressFd = STDOUT_FILENO,
                      const CheckSizes& sizes = {});

// "7.4 GiB (7578 MiB)": bytes as a person reads a stick's size, with the
// whole MiB the check measures in.
std::string sizeForPeople(int64_t bytes);

}  // namespace helper
