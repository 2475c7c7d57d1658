// The decompressor: what runs in the child process that turns a compressed
// image into its data, with no rights of ours, and the records it sends back.
//
// The data in a compressed image is whatever its author made it, and the
// decoders parsing it are large; none of that runs as root. The child drops
// to an unprivileged user, loses every capability, and may then make little
// more than the system calls decoding needs (seccomp). It holds two
// descriptors: the image, which it only reads, and the pipe it writes to.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "codec.h"
#include "compression.h"
#include "sandbox.h"

namespace helper {

// Everything the child gets, decided before the fork.
struct DecompressJob {
  Compression format = Compression::Xz;
  int image = -1;     // the compressed image
  int64_t bytes = 0;  // its size where it has offsets (read with pread); -1 for a pipe
  int pipe = -1;      // the write end of the pipe the records go to
  Identity as;        // the ids the child runs with (sandbox.h)
  uint32_t threads = 1;  // decoder threads, where the format has any
};

// One record on the pipe: this header, then `detail` bytes of data for a
// Data record. The parent checks every field: the child is trusted less.
struct Record {
  enum Type : uint8_t { Size = 1, Data, End, Failure };
  uint32_t type;
  // Size: 1 if the size is a floor (more may follow), else 0. Data: bytes of
  // data that follow. Failure: the errno of a failed read, or the count of
  // files in an archive that does not hold one.
  uint32_t detail;
  // Size: the data's size as the image states it, -1 if it does not.
  // Data: compressed bytes consumed to produce the data sent so far.
  // Failure: what went wrong, a Failure code (codec.h).
  int64_t value;
};

// The most data one record carries: what a pipe holds at once by default.
inline constexpr uint32_t kMaxRecordData = 64 * 1024;

// Runs in the forked child: drops its rights, checks the image is the
// format its name says, sends the Size record, the data and an End record
// (or a Failure record), and ends the process. Never returns.
[[noreturn]] void runDecompressor(const DecompressJob& job);

}  // namespace helper
