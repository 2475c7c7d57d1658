// The burn operation: an image copied onto a device, chunk by chunk.
#pragma once

#include <unistd.h>

#include <string>

#include "chunk.h"
#include "image.h"
#include "sys.h"
#include "target.h"

namespace helper {

// Copies `image` onto `target` from the first byte of each. After each chunk
// is on the device, one "PROGRESS:<n>\n" line goes to `progressFd`; the last
// one follows the final flush. (Where the device cannot start write-out
// early, a chunk's line follows its write, and only the last one waits.)
// Stops at the next chunk, without the flush, when a cancel signal comes or
// the progress reader goes away.
Outcome burn(Image& image, const Target& target, Syscalls& sys = realSyscalls(),
             int progressFd = STDOUT_FILENO);

}  // namespace helper
