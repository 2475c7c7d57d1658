// The verify operation: what is on the device, compared with the image.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>

#include "block_map.h"
#include "digest.h"
#include "image.h"
#include "sys.h"
#include "target.h"

namespace helper {

// Compares the first bytes of `target` with all of `image`, in 1 MiB
// chunks, reading the device itself rather than the page cache wherever the
// kernel lets us (see verifier.cpp). After each chunk compared, one
// "PROGRESS:<n>\n" line goes to `progressFd`. The first difference is
// "verify failed: <device> differs from <iso> at byte <N>"; a device that is
// too short is "verify failed: <device> ends at byte <N>, before the end of
// <iso>". The device is opened read-only and not exclusively; a block
// device's disk is held with a shared lock (target.h), so a burn cannot
// rewrite it meanwhile.
//
// With `expected`, the image is proven as well: once all of it has been
// read (after a difference too), its digest, of the file or of the decoded
// data, must be `expected`, or the verdict is "wrong image: ..."
// (checkDigest, digest.h) instead of anything said about the device.
Outcome verify(Image& image, const Target& target, Syscalls& sys = realSyscalls(),
               int progressFd = STDOUT_FILENO, const std::optional<Digest>& expected = {});

// The same with a block map: only the ranges `map` holds are read from the
// device (with the same O_DIRECT reads) and from the image where it can be
// read at offsets, and compared; the first difference is named as above.
// Each range's checksum is taken over the bytes read back from the device:
// "wrong image: <iso>: blocks <A>-<B> differ from the block map" where the
// device holds the image and the image is not the map's. Progress counts
// the mapped bytes.
Outcome verifyMapped(Image& image, const BlockMap& map, const Target& target,
                     Syscalls& sys = realSyscalls(), int progressFd = STDOUT_FILENO,
                     const std::optional<Digest>& expected = {});

}  // namespace helper
