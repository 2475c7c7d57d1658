// The format operation: unmount a device and put one FAT32 file system on it.
#pragma once

#include <string>

#include "sys.h"
#include "target.h"
#include "tool.h"

namespace helper {

// Format takes the text the front end gave only if it is "/dev/" and a name
// without a ".." component: "invalid device path: <path>" otherwise. Checked
// before the path is looked up at all.
Outcome checkFormatPath(const std::string& devicePath);

// Unmounts the device's own partitions in name order and the device
// itself, each umount given the target's node; failures to unmount are not
// errors (what is not mounted stays so). A cancel that came before or
// during it ends it with checkCancel()'s error.
Outcome unmount(const Target& target, const ToolRunner& run = runTool);

// Takes a target found from a path checkFormatPath accepted. Refuses a
// directory, and under pkexec anything but a block device, as an
// invalid device path. Then unmounts the device's own partitions in name
// order and the device itself, and runs mkfs.vfat over the whole device,
// each tool given the target's node. A cancel (cancel.h) that came before or
// during any of that ends it with "format cancelled: <reason>".
Outcome format(const Target& target, const ToolRunner& run = runTool);

}  // namespace helper
