// backup: a drive read back into an image file of the caller's, raw or
// compressed as its name says, with its SHA-256 beside it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "caller.h"
#include "compression.h"
#include "error.h"
#include "sys.h"
#include "target.h"

namespace helper {

// What a backup's file is to be, from its name alone, as for burn: nothing
// for a raw image (.img, .iso, any other name), or the format to encode.
// A compressed format we do not write is refused before anything is read:
// "failed to create image: <path>: cannot write bzip2 data (.xz, .zst, .gz
// or uncompressed)".
Result<std::optional<Compression>> backupFormat(const std::string& imagePath);

// A device with a file system mounted read-write from it is refused, its
// holder named: "failed to open device: /dev/sdb has a file system mounted
// read-write (/dev/sdb1 is mounted on /media/x)". Its image would not be
// consistent.
Outcome checkNotMountedWritable(const Target& target);

// The first `size` bytes of `target` into a new file at `imagePath` (and
// its digest at "<imagePath>.sha256"), both the caller's (new_file.h):
// refused when either is there already, placed only once whole, removed on
// any failure or cancel. One "PROGRESS:<n>\n" line to `progressFd` a chunk.
Outcome backup(const Target& target, int64_t size, const std::string& imagePath,
               std::optional<Compression> format, const OnBehalf& caller,
               Syscalls& sys = realSyscalls(), int progressFd = STDOUT_FILENO);

}  // namespace helper
