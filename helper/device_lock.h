// One writer per device. A block device is locked the way systemd asks tools
// that write to one to do it: an exclusive BSD lock on the device node, held
// for the whole command. udev does not probe a device while it is locked, so
// nothing automounts a half-written image or a fresh file system under us,
// and a second helper on the same device finds it busy.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "sys.h"

namespace helper {

class DeviceLock {
 public:
  DeviceLock() = default;
  explicit DeviceLock(File node) : node_(std::move(node)) {}
  [[nodiscard]] bool held() const { return node_.has_value(); }
  // The locked device, open read-only; null when nothing is held.
  [[nodiscard]] File* node() { return node_ ? &*node_ : nullptr; }

  // Where the locked device node itself lives, as the kernel names it:
  // "/dev/sdb" for a path that led there through /dev/disk/by-id or a
  // symbolic link of anyone's. Unlike the path we were given, nobody but
  // root can make it name another device. "invalid device path: <path>" if
  // it is not a node under /dev/ for this same device.
  [[nodiscard]] Result<std::string> nodePath() const;

 private:
  std::optional<File> node_;  // closing it releases the lock
};

// Locks `path` if it names a block device; anything else is not locked and
// gives a lock that is not held. Brief holders (udev's probes take a shared
// lock for milliseconds) are waited for up to `patience`; after that the
// device is "failed to open device: lock <path>: device or resource busy".
Result<DeviceLock> lockDevice(const std::string& path, Syscalls& sys = realSyscalls(),
                              std::chrono::milliseconds patience = std::chrono::seconds(3));

}  // namespace helper
