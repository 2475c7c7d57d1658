// The kernel's names for block devices: its entry in the block-device
// directory, the device number it lists, the node it makes under /dev. What
// the target finds a device by, and what the holders of a busy one are told
// in, read the same way.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace helper {

// Where the kernel tells about block devices and who uses them; tests lay out
// their own.
struct KernelRoots {
  std::string blockDir = "/sys/class/block";
  std::string proc = "/proc";
};

// How the kernel names a block device and what belongs to it, as its entry in
// the block-device directory (/sys/class/block) tells.
struct BlockNames {
  std::string name;  // "sdb1"
  dev_t dev = 0;
  std::string disk;  // the whole disk it is on: "sdb"; its own name for a whole disk
  dev_t diskDev = 0;
  std::vector<std::string> partitions;  // its own, in byte order: "sdb1", "sdb2"
};

// The entry of `blockDir` whose device number is `dev`. "not listed in <dir>"
// when there is none.
Result<BlockNames> findBlockNames(dev_t dev, const std::string& blockDir);

// "8:17", as the kernel writes a device number (sysfs, mountinfo); nothing
// for anything else.
std::optional<dev_t> parseDeviceNumber(const std::string& text);

// The device number `blockDir` lists for the entry `name`, if it can be read.
std::optional<dev_t> listedDevice(const std::string& blockDir, const std::string& name);

// The first line of a small sysfs file ("8:17"), or "" if it cannot be read.
std::string firstLine(const std::filesystem::path& path);

// The node under /dev that the kernel makes for the device sysfs calls
// `name`: sysfs spells a node in a subdirectory of /dev with "!", so
// "cciss!c0d0p1" is /dev/cciss/c0d0p1.
std::string kernelNodeOf(const std::string& name);

}  // namespace helper
