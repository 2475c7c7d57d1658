// The child's side of reading a partition table (partitions.h): libblkid
// over the device we hand it, in the children's executable, under a filter
// that lets it read that device and write its pipe.
#pragma once

#include <blkid/blkid.h>

#include "sandboxed_child.h"

namespace helper {

class PartitionReader final : public ChildWork {
 public:
  explicit PartitionReader(int device) : device_(device) {}
  PartitionReader(const PartitionReader&) = delete;
  PartitionReader& operator=(const PartitionReader&) = delete;

  // The probe set up on the device: its size and sector size asked of the
  // kernel (ioctls the filter does not allow), none of its bytes read.
  void prepare() override;
  // Reads the table and sends the one answer.
  [[noreturn]] void run(int out) override;

 private:
  int device_;
  blkid_probe probe_ = nullptr;  // the process ends with it
};

}  // namespace helper
