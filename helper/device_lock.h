// Holding a block device the way systemd asks tools that write to one to do
// it: a BSD lock on the whole disk's node, held for the whole command, also
// when the command is about one of the disk's partitions. udev does not probe
// a disk while somebody holds it exclusively, so nothing automounts a
// half-written image or a fresh file system under us, and a second helper on
// the same disk finds it busy.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "sys.h"

namespace helper {

// Writers take the lock exclusive; a reader (verify) takes it shared, which
// waits for a writer but not for udev's own shared probes.
enum class LockMode : std::uint8_t { Exclusive, Shared };

class DeviceLock {
 public:
  DeviceLock() = default;
  explicit DeviceLock(File disk) : disk_(std::move(disk)) {}

 private:
  std::optional<File> disk_;  // closing it releases the lock
};

// Locks `disk`, an open whole-disk node. Brief holders (udev's probes lock for
// milliseconds) are waited for up to `patience`; after that the lock fails
// with "lock <shownPath>: device or resource busy". A cancel signal ends the
// wait at once: "lock <shownPath>: <cancel's reason>".
Result<DeviceLock> lockDisk(File disk, LockMode mode, const std::string& shownPath,
                            std::chrono::milliseconds patience = std::chrono::seconds(3));

}  // namespace helper
