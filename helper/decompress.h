// The decompressor: what runs in the child process that turns a compressed
// image into its data, with no rights of ours, and the records it sends back.
//
// The data in a compressed image is whatever its author made it, and the
// decoders parsing it are large; none of that runs as root. The child drops
// to an unprivileged user, loses every capability, and may then make little
// more than the system calls decoding needs (seccomp). It holds two
// descriptors, the image, which it only reads, and the pipe of control
// messages it writes to, and the ring it decodes into (channel.h); for a
// checked command a third, the pipe the parent hands it the image's bytes
// through, the very bytes the parent hashes: those alone are decoded.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "channel.h"
#include "codec.h"
#include "compression.h"
#include "sandbox.h"

namespace helper {

// Everything the child gets, decided before the fork.
struct DecompressJob {
  Compression format = Compression::Xz;
  int image = -1;     // the compressed image
  int64_t bytes = 0;  // its size where it has offsets (read with pread); -1 for a pipe
  // Where the bytes to decode come from, in order, as the parent read and
  // hashed them; the image is then read only at offsets, to look ahead
  // (the size it states, a zip's directory). -1: from the image.
  int stream = -1;
  const Ring* ring = nullptr;  // shared with the parent, mapped before the fork
  int pipe = -1;      // the write end of the pipe the control messages go to
  Caller as;          // the ids the child runs with (sandbox.h)
  uint32_t threads = 1;  // decoder threads, where the format has any
  pid_t parent = 0;      // the helper, which the child must not outlive
};

// Runs in the forked child: drops its rights, checks the image is the
// format its name says, states the size, decodes into the ring chunk by
// chunk, and ends with the end or a failure. Never returns.
[[noreturn]] void runDecompressor(const DecompressJob& job);

}  // namespace helper
