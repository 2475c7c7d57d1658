// Where a drive's partitions end, as its partition table (MBR or GPT) says,
// read by libblkid: the part of the drive an image of its partitions needs.
#pragma once

#include <cstdint>

#include "error.h"
#include "sys.h"

namespace helper {

// The byte after the end of the partition that ends last, read from
// `device` (opened without O_DIRECT: the library reads as it likes).
// "failed to read partitions: <path>: no partition table" when it has none,
// "... : no partitions" when its table lists none.
Result<int64_t> partitionsEnd(const File& device);

}  // namespace helper
