#include "partition_reader.h"

#include <algorithm>
#include <cstdint>

#include "partitions.h"

namespace helper {

void PartitionReader::prepare() {
  probe_ = blkid_new_probe();
  if (probe_ == nullptr || blkid_probe_set_device(probe_, device_, 0, 0) != 0) {
    probe_ = nullptr;
    return;
  }
  blkid_probe_enable_superblocks(probe_, 0);
  blkid_probe_enable_partitions(probe_, 1);
  // Asked once here and kept by the probe: reading a table asks again.
  (void)blkid_probe_get_sectorsize(probe_);
}

void PartitionReader::run(int out) {
  if (probe_ == nullptr) sendPartitionsAnswer(out, kCannotProbe);
  blkid_partlist list = blkid_probe_get_partitions(probe_);
  if (list == nullptr || blkid_partlist_get_table(list) == nullptr) {
    sendPartitionsAnswer(out, kNoPartitionTable);
  }
  int64_t end = 0;
  const int count = blkid_partlist_numof_partitions(list);
  for (int i = 0; i < count; ++i) {
    blkid_partition part = blkid_partlist_get_partition(list, i);
    if (part == nullptr) continue;
    const int64_t start = blkid_partition_get_start(part);
    const int64_t size = blkid_partition_get_size(part);
    // A table may say anything: an end past what a byte count holds is
    // not a partition's.
    if (start < 0 || size < 0 || start > INT64_MAX / kPartitionSector - size) continue;
    end = std::max(end, (start + size) * kPartitionSector);
  }
  if (end <= 0) sendPartitionsAnswer(out, kNoPartitions);
  sendPartitionsAnswer(out, kPartitionsFound, end);
}

}  // namespace helper
