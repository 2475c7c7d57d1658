// The device a command acts on, found once. The path the front end gave is
// looked up a single time, into a path handle; everything after that (the
// lock, the room check, umount, mkfs.vfat, the writer, verify) works from
// what was found then, so a link re-pointed meanwhile, or a stick swapped,
// cannot send any step to another device than the one checked and locked.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "block_names.h"
#include "caller.h"
#include "device_lock.h"
#include "sys.h"

namespace helper {

enum class TargetKind : std::uint8_t {
  BlockDevice,
  RegularFile,
  InMemoryFile,  // a regular file on tmpfs or ramfs: the page cache is its storage
  Directory,
  Other,  // a FIFO, a character device, a socket
};

class Target {
 public:
  // The path as the front end gave it; messages name it.
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] TargetKind kind() const { return kind_; }
  [[nodiscard]] bool isBlockDevice() const { return kind_ == TargetKind::BlockDevice; }
  // Whom root is lent to: someone else's file is opened with their rights.
  [[nodiscard]] const OnBehalf& caller() const { return caller_; }
  // What the tools get: for a block device the kernel's own node for it
  // ("/dev/sdb" for a path through /dev/disk/by-id or anyone's link), which
  // only root can point elsewhere; for anything else the path as given.
  [[nodiscard]] const std::string& node() const { return node_; }
  // Empty names for anything but a block device.
  [[nodiscard]] const BlockNames& names() const { return names_; }
  // Bytes a write can use: the size rounded down to whole logical blocks. 0
  // when there is no fixed end (anything but a block device) or it is unknown.
  [[nodiscard]] int64_t capacity() const { return capacity_; }

  // Opens what was found, whatever the path names by now: a block device
  // with our rights, anything else with the caller's. Errors read "failed to
  // open device: ..." and name path(); a block device that is busy also
  // names what holds it: "failed to open device: open /dev/sdb: device or
  // resource busy (/dev/sdb1 is mounted on /media/x)".
  [[nodiscard]] Result<File> open(int flags) const;

  // A device the kernel holds read-only (a card's write-protect switch, a
  // read-only loop device) fails before anything is opened for writing:
  // "failed to open device: <path> is write-protected".
  [[nodiscard]] Outcome checkWritable() const;

  // An image that cannot fit fails before anything is written, with the
  // error the write would have given:
  // "write failed: write <path>: no space left on device".
  [[nodiscard]] Outcome checkRoom(int64_t imageSize) const;

 private:
  friend Result<Target> findTarget(const std::string&, LockMode, const OnBehalf&, Syscalls&,
                                   const KernelRoots&, std::chrono::milliseconds);
  Target(std::string path, File handle, OnBehalf caller)
      : path_(std::move(path)), handle_(std::move(handle)), caller_(std::move(caller)) {}

  std::string path_;
  File handle_;  // O_PATH: opening it had none of an open's effects
  OnBehalf caller_;
  TargetKind kind_ = TargetKind::Other;
  std::string node_;
  BlockNames names_;
  KernelRoots roots_;
  int64_t capacity_ = 0;
  bool writeProtected_ = false;
  DeviceLock lock_;
};

// Finds what `path` names, with the caller's rights (root is lent for the
// device, not for the way there). A block device is then measured and its
// whole disk locked in `mode`; nothing else is locked. Errors read
// "failed to open device: ...".
Result<Target> findTarget(const std::string& path, LockMode mode, const OnBehalf& caller = {},
                          Syscalls& sys = realSyscalls(), const KernelRoots& roots = {},
                          std::chrono::milliseconds patience = std::chrono::seconds(3));

}  // namespace helper
