/*
 * Drives sync_file_range over ranges of one device: start() queues a written range, settle() waits
 * for it, and both return success at once after start() has met a target that cannot do this.
 */
#include "write_behind.h"

#include <fcntl.h>

#include <cerrno>

namespace helper {

Outcome WriteBehind::start(int64_t offset, int64_t len) {
  if (!active_) return {};
  const int err = device_->syncRange(offset, len, SYNC_FILE_RANGE_WRITE);
  if (err == 0) return {};
  if (err == ESPIPE || err == EINVAL || err == EOPNOTSUPP) {
    active_ = false;
    return {};
  }
  return std::unexpected(fileError("sync", device_->path(), err));
}

Outcome WriteBehind::settle(int64_t offset, int64_t len) {
  if (!active_) return {};
  const int err = device_->syncRange(
      offset, len,
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  // No errno is excused here as in start(), and a failed range returns before its pages are
  // dropped.
  if (err != 0) return std::unexpected(fileError("sync", device_->path(), err));
  // Only advice: pages the kernel cannot drop yet simply stay.
  device_->advise(offset, len, POSIX_FADV_DONTNEED);
  return {};
}

}  // namespace helper
