// The burn operation: an image copied onto a device, chunk by chunk.
#pragma once

#include <unistd.h>

#include <string>

#include "caller.h"
#include "image.h"
#include "sys.h"

namespace helper {

// Every chunk is this size, and so is the one buffer that carries it.
inline constexpr size_t kChunkSize = 1 << 20;

// Copies `image` onto `devicePath` from the first byte of each. After each
// chunk is on the device, one "PROGRESS:<n>\n" line goes to `progressFd`; the
// last one follows the final flush. (Where the device cannot start write-out
// early, a chunk's line follows its write, and only the last one waits.) Stops at the next chunk, without the
// flush, when a cancel signal comes or the progress reader goes away. The
// device is opened with our rights only if it is a block device (caller.h).
Outcome burn(Image& image, const std::string& devicePath, Syscalls& sys = realSyscalls(),
             int progressFd = STDOUT_FILENO, const OnBehalf& caller = {});

// An image that cannot fit on a block device fails before anything is
// written, with the error the write would have given:
// "write failed: write <device>: no space left on device".
Outcome checkRoom(const File& device, int64_t imageSize);

// The same, opening `isoPath` first.
Outcome burn(const std::string& isoPath, const std::string& devicePath,
             Syscalls& sys = realSyscalls(), int progressFd = STDOUT_FILENO,
             const OnBehalf& caller = {});

}  // namespace helper
