// Where a drive's partitions end, as its partition table (MBR or GPT) says:
// the part of the drive an image of its partitions needs. The table is the
// drive's own bytes, which nobody vouches for: libblkid reads it in a
// sandboxed child (partition_reader.h), never in root's process, and the
// child answers with one frame of numbers, which we check and word. Both
// ends of that answer are here.
#pragma once

#include <cstdint>
#include <string>

#include "caller.h"
#include "error.h"
#include "sandboxed_child.h"
#include "sys.h"

namespace helper {

// The child's one frame: type kPartitionsAnswer, a = one of the answers
// below, b = the end in bytes for kPartitionsFound (a positive multiple of
// 512, the sectors libblkid counts in), else 0; c = 0; no payload. Nothing
// follows it.
inline constexpr uint32_t kPartitionsAnswer = 1;
enum PartitionsFound : uint8_t {
  kPartitionsFound = 0,
  kNoPartitionTable = 1,
  kNoPartitions = 2,
  kCannotProbe = 3,
};
inline constexpr int64_t kPartitionSector = 512;

// In the child: sends the answer on `out` and ends the process.
[[noreturn]] void sendPartitionsAnswer(int out, PartitionsFound what, int64_t end = 0);

// Ours: the end `answer` gives, checked field by field, or why there is
// none: "failed to read partitions: <path>: no partition table" when the
// drive has none, "...: no partitions" when its table lists none, "...:
// cannot probe" when libblkid could not look, "...: partition table reader
// sent a malformed answer" for any frame the child never sends.
Result<int64_t> partitionsEndFrom(const FrameHead& answer, const std::string& path);

// Ours: the byte after the end of the partition that ends last on `device`
// (opened without O_DIRECT: the library reads as it likes), read by a child
// running as `caller`'s unprivileged identity that holds only `device` and
// its pipe. The errors of partitionsEndFrom, or how the child ended:
// "failed to read partitions: <path>: partition table reader killed by
// signal 31".
Result<int64_t> partitionsEnd(const File& device, const OnBehalf& caller);

}  // namespace helper
