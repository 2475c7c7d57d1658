#include "target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>

#include "holders.h"

namespace helper {

namespace fs = std::filesystem;

namespace {

Result<int64_t> usableCapacity(const File& device) {
  auto bytes = device.deviceSize();
  if (!bytes) return std::unexpected(bytes.error());
  // A last block only partly there cannot be written at all.
  if (const size_t block = device.logicalBlockSize(); block > 0) *bytes -= *bytes % block;
  return static_cast<int64_t>(*bytes);
}

// Whatever keeps the device from being found, measured, locked or opened is
// told in these words, and only here.
std::unexpected<Error> notOpened(const Error& why) {
  return std::unexpected(why.wrap("failed to open device"));
}

// The kernel's node for `names.name` under /dev, if it is this same device.
Result<std::string> kernelNode(const std::string& path, const std::string& name, dev_t dev) {
  std::string node = kernelNodeOf(name);
  struct stat st {};
  if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != dev) {
    return fail(printable(path) + ": no device node " + printable(node));
  }
  return node;
}

// The whole disk of a partition, opened by its kernel node and checked to be
// the disk the block-device directory named.
Result<File> openDisk(const Target& target, Syscalls& sys) {
  auto node = kernelNode(target.path(), target.names().disk, target.names().diskDev);
  if (!node) return std::unexpected(node.error());
  return File::open(*node, O_RDONLY, sys);
}

}  // namespace




Result<File> Target::open(int flags) const {
  auto file = isBlockDevice() ? File::reopen(handle_, flags) : reopenAs(caller_, handle_, flags);
  if (!file && isBlockDevice() && file.error().code() == EBUSY) {
    const std::string held = describeHolders(names_, roots_);
    if (!held.empty()) return notOpened(Error(file.error().message() + " (" + held + ")", EBUSY));
  }
  if (!file) return notOpened(file.error());
  return file;
}

Outcome Target::checkWritable() const {
  if (writeProtected_) return notOpened(Error(printable(path_) + " is write-protected"));
  return {};
}

Outcome Target::checkRoom(int64_t imageSize) const {
  if (capacity_ > 0 && capacity_ < imageSize) {
    return std::unexpected(fileError("write", path_, ENOSPC).wrap("write failed"));
  }
  return {};
}

Result<Target> findTarget(const std::string& path, LockMode mode, const OnBehalf& caller,
                          Syscalls& sys, const KernelRoots& roots,
                          std::chrono::milliseconds patience) {
  auto handle = openAs(caller, path, O_PATH, sys);
  if (!handle) return notOpened(handle.error());
  auto st = handle->stat();
  if (!st) return notOpened(st.error());

  Target t(path, std::move(*handle), caller);
  t.node_ = path;
  if (!S_ISBLK(st->st_mode)) {
    if (S_ISDIR(st->st_mode)) {
      t.kind_ = TargetKind::Directory;
    } else if (S_ISREG(st->st_mode)) {
      t.kind_ = t.handle_.inMemory() ? TargetKind::InMemoryFile : TargetKind::RegularFile;
    }
    return t;
  }

  t.kind_ = TargetKind::BlockDevice;
  t.roots_ = roots;
  auto names = findBlockNames(st->st_rdev, roots.blockDir);
  if (!names) return notOpened(names.error().wrap(printable(path)));
  t.names_ = std::move(*names);
  auto node = kernelNode(path, t.names_.name, st->st_rdev);
  if (!node) return notOpened(node.error());
  t.node_ = std::move(*node);

  auto device = File::reopen(t.handle_, O_RDONLY);
  if (!device) return notOpened(device.error());
  auto capacity = usableCapacity(*device);
  if (!capacity) return notOpened(capacity.error());
  t.capacity_ = *capacity;
  // The kernel's flag, as the ioctl gives it; the block-device directory
  // states the same where the ioctl is not to be had.
  int readOnly = 0;
  t.writeProtected_ = sys.readOnlyFlag(device->fd(), &readOnly) == 0
                          ? readOnly != 0
                          : firstLine(fs::path(roots.blockDir) / t.names_.name / "ro") == "1";

  // A whole disk is locked through the descriptor it was measured by.
  auto disk = t.names_.disk == t.names_.name ? std::move(device) : openDisk(t, sys);
  if (!disk) return notOpened(disk.error());
  auto lock = lockDisk(std::move(*disk), mode, path, patience);
  if (!lock) return notOpened(lock.error());
  t.lock_ = std::move(*lock);
  return t;
}

}  // namespace helper
