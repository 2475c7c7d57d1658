// The format operation: unmount a device and put one FAT32 file system on it.
#pragma once

#include <string>

#include "sys.h"
#include "tool.h"

namespace helper {

// Unmounts every entry of `blockDir` whose name begins with the device's name,
// then the device itself, and runs mkfs.vfat over the whole device.
Outcome format(const std::string& devicePath, const std::string& blockDir = "/sys/class/block",
               const ToolRunner& run = runTool);

}  // namespace helper
