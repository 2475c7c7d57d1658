#include "partitions.h"

#include <blkid/blkid.h>

#include <algorithm>
#include <memory>

namespace helper {

namespace {

struct ProbeFree {
  void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};

// libblkid counts partitions in sectors of 512 bytes, whatever the device's.
constexpr int64_t kSector = 512;

}  // namespace

Result<int64_t> partitionsEnd(const File& device) {
  const auto notRead = [&](const std::string& why) {
    return fail("failed to read partitions: " + printable(device.path()) + ": " + why);
  };
  std::unique_ptr<blkid_struct_probe, ProbeFree> probe(blkid_new_probe());
  if (!probe || blkid_probe_set_device(probe.get(), device.fd(), 0, 0) != 0) {
    return notRead("cannot probe");
  }
  blkid_probe_enable_superblocks(probe.get(), 0);
  blkid_probe_enable_partitions(probe.get(), 1);
  blkid_partlist list = blkid_probe_get_partitions(probe.get());
  if (list == nullptr || blkid_partlist_get_table(list) == nullptr) {
    return notRead("no partition table");
  }
  int64_t end = 0;
  const int count = blkid_partlist_numof_partitions(list);
  for (int i = 0; i < count; ++i) {
    blkid_partition part = blkid_partlist_get_partition(list, i);
    if (part == nullptr) continue;
    end = std::max<int64_t>(
        end, (blkid_partition_get_start(part) + blkid_partition_get_size(part)) * kSector);
  }
  if (end <= 0) return notRead("no partitions");
  return end;
}

}  // namespace helper
