#include "write_behind.h"

#include <fcntl.h>

#include <cerrno>

namespace helper {

Outcome WriteBehind::start(int64_t offset, int64_t len) {
  if (!active_) return {};
  int rc = -1;
  do rc = sys_->syncRange(device_->fd(), offset, len, SYNC_FILE_RANGE_WRITE);
  while (rc < 0 && errno == EINTR);
  if (rc == 0) return {};
  if (errno == ESPIPE || errno == EINVAL || errno == EOPNOTSUPP) {
    active_ = false;
    return {};
  }
  return std::unexpected(fileError("sync", device_->path(), errno));
}

Outcome WriteBehind::settle(int64_t offset, int64_t len) {
  if (!active_) return {};
  int rc = -1;
  do rc = sys_->syncRange(device_->fd(), offset, len,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(fileError("sync", device_->path(), errno));
  // Only advice: pages the kernel cannot drop yet simply stay.
  (void)sys_->advise(device_->fd(), offset, len, POSIX_FADV_DONTNEED);
  return {};
}

}  // namespace helper
