// The image a command reads from, opened once and sized once.
#pragma once

#include <cstdint>
#include <string>

#include "caller.h"
#include "sys.h"

namespace helper {

struct Image {
  File file;
  // In bytes, taken when it was opened; a block device gives its capacity,
  // a source of unknown length (a pipe) gives 0.
  int64_t size = 0;
};

// Opens `isoPath` for reading with the caller's rights and takes its size.
// "failed to open iso: open <path>: <reason>", or the stat error alone.
Result<Image> openImage(const std::string& isoPath, const OnBehalf& caller = {},
                        Syscalls& sys = realSyscalls());

}  // namespace helper
