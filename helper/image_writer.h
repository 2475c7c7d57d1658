// The burn operation: an image copied onto a device, chunk by chunk.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>

#include "block_map.h"
#include "chunk.h"
#include "digest.h"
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
//
// With `expected`, the burn is checked: the device's first chunk is zeroed
// and flushed before any image byte is written, the image's first chunk is
// held back while the rest is written, and only once the whole image has
// been read and its digest (of the file, or of the decoded data) is
// `expected` is the first chunk written, flushed, and its line, the last,
// printed. Otherwise "wrong image: ..." (checkDigest, digest.h), and the
// device's first chunk holds zeros, as it does after any failure or cancel.
Outcome burn(Image& image, const Target& target, Syscalls& sys = realSyscalls(),
             int progressFd = STDOUT_FILENO, const std::optional<Digest>& expected = {});

// The same with a block map: only the ranges `map` holds are written, each
// chunk's at its offset, and the rest of the device keeps what it held.
// Progress counts the mapped bytes. Always checked: each range against its
// checksum, hashed from our own copy of the bytes written (MapWalk,
// map_walk.h), with the first chunk held back as above (its unmapped blocks
// end as zeros); `expected` as above besides.
Outcome burnMapped(Image& image, const BlockMap& map, const Target& target,
                   Syscalls& sys = realSyscalls(), int progressFd = STDOUT_FILENO,
                   const std::optional<Digest>& expected = {});

}  // namespace helper
