#include "formatter.h"

namespace helper {

Outcome format(const std::string& devicePath, const std::string& blockDir,
               const ToolRunner& run) {
  const std::string prefix = "/dev/";
  // "/dev/" alone would leave an empty name, which every entry begins with:
  // it would unmount every block device of the machine.
  if (!devicePath.starts_with(prefix) || devicePath.size() == prefix.size()) {
    return fail("invalid device path: " + devicePath);
  }
  const std::string blockName = devicePath.substr(prefix.size());

  // Whatever is mounted from the device must go first, or mkfs.vfat would
  // write under a live file system. Failures here are expected (most entries
  // are not mounted) and what matters is whether mkfs.vfat then succeeds.
  for (const auto& name : listNames(blockDir)) {
    if (name.starts_with(blockName) && name != blockName) (void)run("umount", {prefix + name});
  }
  (void)run("umount", {devicePath});

  ToolRun mkfs = run("mkfs.vfat", {"-I", "-F", "32", devicePath});
  if (!mkfs.status) return fail("mkfs.vfat failed: " + mkfs.output);
  return {};
}

}  // namespace helper
