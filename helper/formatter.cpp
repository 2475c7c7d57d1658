#include "formatter.h"

#include <fcntl.h>

#include <cerrno>

#include <string_view>
#include <vector>

#include "cancel.h"

namespace helper {

namespace {

constexpr std::string_view kDevPrefix = "/dev/";

bool hasParentComponent(const std::string& path) {
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    if (path.compare(start, end == std::string::npos ? end : end - start, "..") == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

}  // namespace

Outcome checkFormatPath(const std::string& devicePath) {
  // "/dev/" alone names no device; a ".." leaves /dev/ behind.
  if (!devicePath.starts_with(kDevPrefix) || devicePath.size() == kDevPrefix.size() ||
      hasParentComponent(devicePath)) {
    return fail("invalid device path: " + printable(devicePath));
  }
  return {};
}

Outcome unmount(const Target& target, const ToolRunner& run) {
  // Whatever is mounted from the device must go first, or we would write
  // under a live file system: its own partitions as the kernel lists
  // them, then the device itself. Failures here are expected (most are not
  // mounted) and what matters is whether the device can then be had
  // exclusively. Nobody reads umount's output: it is drained, not kept.
  std::vector<std::string> unmount;
  for (const auto& name : target.names().partitions) unmount.push_back(kernelNodeOf(name));
  unmount.push_back(target.node());
  // A cancel ends the command at the next step; the tool that was running
  // when it came got it too, and has been waited for.
  if (auto go = checkCancel(); !go) return go;
  for (const auto& path : unmount) {
    (void)run("umount", {path}, Output::Discard);
    if (auto go = checkCancel(); !go) return go;
  }
  return {};
}

Outcome format(const Target& target, const ToolRunner& run) {
  // A directory (/dev/shm, /dev/pts) is no device, and umount would take
  // whatever is mounted there. Root is lent for a block device only: a file
  // of their own, a caller can format themselves.
  if (target.kind() == TargetKind::Directory || (target.caller() && !target.isBlockDevice())) {
    return fail("invalid device path: " + printable(target.path()));
  }

  if (auto off = unmount(target, run); !off) return off;

  // mkfs.vfat opens the device exclusively too, and would only say that it
  // is busy; an exclusive open of our own first names what holds it.
  if (target.isBlockDevice()) {
    auto probe = target.open(O_RDONLY | O_EXCL);
    if (!probe && probe.error().code() == EBUSY) return std::unexpected(probe.error());
  }

  ToolRun mkfs = run("mkfs.vfat", {"-I", "-F", "32", target.node()}, Output::Keep);
  if (auto go = checkCancel(); !go) return go;
  // A tool that said nothing (or never ran) leaves the run's own reason.
  if (!mkfs.status) {
    return fail("mkfs.vfat failed: " +
                (mkfs.output.empty() ? mkfs.status.error().message() : mkfs.output));
  }
  return {};
}

}  // namespace helper
