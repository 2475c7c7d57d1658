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
  if (!node) return std::unexpected(node.error().wrap("failed to open device"));
  auto st = node->stat();
  if (!st || !S_ISBLK(st->st_mode)) return DeviceLock();

  const auto step = std::chrono::milliseconds(50);
  for (auto waited = std::chrono::milliseconds(0);; waited += step) {
    if (sys.flock(node->fd(), LOCK_EX | LOCK_NB) == 0) return DeviceLock(std::move(*node));
    if (errno == EINTR) continue;
    int err = errno == EWOULDBLOCK ? (waited >= patience ? EBUSY : 0) : errno;
    if (err != 0) return std::unexpected(fileError("lock", path, err).wrap("failed to open device"));
    std::this_thread::sleep_for(step);
  }
}

}  // namespace helper
