// The burn operation: an image copied onto a device, chunk by chunk.
#pragma once

#include <unistd.h>

#include <string>

#include "sys.h"

namespace helper {

// Every chunk is this size, and so is the one buffer that carries it.
inline constexpr size_t kChunkSize = 1 << 20;

// Copies `isoPath` onto `devicePath` from the first byte of each and flushes
// the device before saying so. After each chunk written, one "PROGRESS:<n>\n"
// line goes to `progressFd`.
Outcome burn(const std::string& isoPath, const std::string& devicePath,
             Syscalls& sys = realSyscalls(), int progressFd = STDOUT_FILENO);

}  // namespace helper
