#include "device_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "caller.h"
#include "cancel.h"

namespace helper {

Result<DeviceLock> lockDevice(const std::string& path, Syscalls& sys,
                              std::chrono::milliseconds patience) {
  auto handle = blockDeviceHandle(path, sys);
  if (!handle) return DeviceLock();
  // Read-only and not exclusive: mkfs.vfat opens the device O_EXCL while we
  // hold this, and our own writer opens it O_EXCL after.
  auto node = File::reopen(*handle, O_RDONLY);
  if (!node) return std::unexpected(node.error().wrap("failed to open device"));

  const auto step = std::chrono::milliseconds(50);
  for (auto waited = std::chrono::milliseconds(0);; waited += step) {
    int err = node->lock(LOCK_EX | LOCK_NB);
    if (err == 0) return DeviceLock(std::move(*node));
    // A cancel ends the wait, not the patience: it is a cancel, not "busy".
    if (auto go = checkCancel(); !go) return std::unexpected(go.error());
    if (err == EWOULDBLOCK && waited >= patience) err = EBUSY;
    if (err != EWOULDBLOCK) {
      return std::unexpected(fileError("lock", path, err).wrap("failed to open device"));
    }
    std::this_thread::sleep_for(step);
  }
}

Result<std::string> DeviceLock::nodePath() const {
  if (!node_) return fail("invalid device path: not a locked block device");
  const std::string self = "/proc/self/fd/" + std::to_string(node_->fd());
  std::array<char, 4096> target{};
  ssize_t n = ::readlink(self.c_str(), target.data(), target.size() - 1);
  auto invalid = fail("invalid device path: " + printable(node_->path()));
  if (n <= 0) return invalid;
  std::string where(target.data(), static_cast<size_t>(n));
  struct stat there {};
  auto here = node_->stat();
  if (!where.starts_with("/dev/") || where.find("/..") != std::string::npos || !here ||
      ::stat(where.c_str(), &there) != 0 || !S_ISBLK(there.st_mode) ||
      there.st_rdev != here->st_rdev) {
    return invalid;
  }
  return where;
}

}  // namespace helper
