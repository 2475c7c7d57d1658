#include "device_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

#include "caller.h"

namespace helper {

Result<DeviceLock> lockDevice(const std::string& path, Syscalls& sys,
                              std::chrono::milliseconds patience) {
  if (!isBlockDevice(path, sys)) return DeviceLock();
  // Read-only and not exclusive: mkfs.vfat opens the device O_EXCL while we
  // hold this, and our own writer opens it O_EXCL after.
  auto node = File::open(path, O_RDONLY, sys);
  if (!node) return std::unexpected(node.error());
  auto st = node->stat();
  if (!st || !S_ISBLK(st->st_mode)) return DeviceLock();

  const auto step = std::chrono::milliseconds(50);
  for (auto waited = std::chrono::milliseconds(0);; waited += step) {
    if (sys.flock(node->fd(), LOCK_EX | LOCK_NB) == 0) return DeviceLock(std::move(*node));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(fileError("lock", path, errno));
    if (waited >= patience) return std::unexpected(fileError("lock", path, EBUSY));
    std::this_thread::sleep_for(step);
  }
}

}  // namespace helper
