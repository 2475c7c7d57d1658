// Keeping the page cache honest while a device is written.
//
// A plain write to a block device lands in the page cache and returns; the
// kernel sends it to the device when it likes, and lets a fifth of memory
// fill up first. A copy that reports each write would reach 100% long before
// the device does, then sit in the final fsync for the whole real write; and
// a killed copy would leave the kernel writing for minutes after.
//
// Instead, each chunk's write-out starts as soon as it is written
// (SYNC_FILE_RANGE_WRITE), and an earlier chunk is waited for (WAIT_BEFORE |
// WRITE | WAIT_AFTER) before its progress line is printed, then dropped from
// the cache. The device always has the next chunk queued while we read, and
// the cache never holds more than a few chunks.
#pragma once

#include <cstdint>

#include "sys.h"

namespace helper {

class WriteBehind {
 public:
  // `writeOut` is false for a file on tmpfs or ramfs: with no device under
  // it there is nothing to write out or wait for, and asking only costs time.
  WriteBehind(File& device, bool writeOut) : device_(&device), active_(writeOut) {}

  // Whether chunks are still being written out and waited for.
  [[nodiscard]] bool active() const { return active_; }

  // Starts sending [offset, offset + len) to the device. Targets that cannot
  // do this (pipes and character devices: ESPIPE; some file systems: EINVAL)
  // turn write-behind off for good; the final fsync still covers them. Any
  // other failure is a failed write-out: "sync <path>: <reason>".
  Outcome start(int64_t offset, int64_t len);

  // Waits until [offset, offset + len) is on the device, then lets the cache
  // forget it. A write error the device reported for it comes back here as
  // "sync <path>: <reason>".
  Outcome settle(int64_t offset, int64_t len);

 private:
  File* device_;
  bool active_ = true;
};

}  // namespace helper
