#include "formatter.h"

#include <sys/stat.h>

#include <algorithm>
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

// A cancel signal ends the format at the next step; the tool that was
// running when it came got it too, and has been waited for.
Outcome notCancelled() {
  if (auto go = checkCancel(); !go) return std::unexpected(go.error().wrap("format cancelled"));
  return {};
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A path under /dev/ that could name a device. "/dev/" alone would leave an
// empty name, which every block device's name begins with; a ".." leaves
// /dev/ behind; a directory (/dev/shm, /dev/pts) is no device, and umount
// would take whatever is mounted there.
bool isDevicePath(const std::string& path) {
  return path.starts_with(kDevPrefix) && path.size() > kDevPrefix.size() &&
         !hasParentComponent(path) && !isDirectory(path);
}

}  // namespace

Outcome format(const std::string& devicePath, const std::string& blockDir,
               const ToolRunner& run) {
  if (!isDevicePath(devicePath)) return fail("invalid device path: " + printable(devicePath));
  const std::string blockName = devicePath.substr(kDevPrefix.size());

  // Whatever is mounted from the device must go first, or mkfs.vfat would
  // write under a live file system. Partitions are found by name prefix, but
  // only for a name that is a block device itself: "/dev/v" is none, and
  // must not take /dev/vda with it. Failures here are expected (most entries
  // are not mounted) and what matters is whether mkfs.vfat then succeeds.
  // Nobody reads umount's output: it is drained, not kept.
  std::vector<std::string> unmount;
  const auto names = listNames(blockDir);
  if (std::ranges::find(names, blockName) != names.end()) {
    for (const auto& name : names) {
      if (name.starts_with(blockName) && name != blockName) {
        unmount.push_back(std::string(kDevPrefix) + name);
      }
    }
  }
  unmount.push_back(devicePath);
  if (auto go = notCancelled(); !go) return go;
  for (const auto& path : unmount) {
    (void)run("umount", {path}, Output::Discard);
    if (auto go = notCancelled(); !go) return go;
  }

  ToolRun mkfs = run("mkfs.vfat", {"-I", "-F", "32", devicePath}, Output::Keep);
  if (auto go = notCancelled(); !go) return go;
  // A tool that said nothing (or never ran) leaves the run's own reason.
  if (!mkfs.status) {
    return fail("mkfs.vfat failed: " +
                (mkfs.output.empty() ? mkfs.status.error().message() : mkfs.output));
  }
  return {};
}

}  // namespace helper
