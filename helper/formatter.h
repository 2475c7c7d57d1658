// The format operation: unmount a device and put one FAT32 file system on it.
#pragma once

#include <string>

#include "sys.h"
#include "tool.h"

namespace helper {

// Refuses a path that is not under /dev/, holds a ".." component or names a
// directory. Then, if the device's name is an entry of `blockDir`, unmounts
// every other entry whose name begins with it; unmounts the device itself;
// and runs mkfs.vfat over the whole device. A cancel (cancel.h) that came
// before or during any of that ends it with "format cancelled: <reason>".
Outcome format(const std::string& devicePath, const std::string& blockDir = "/sys/class/block",
               const ToolRunner& run = runTool);

}  // namespace helper
