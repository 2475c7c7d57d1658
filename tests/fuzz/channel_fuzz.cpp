// Fuzzes our end of the decoder channel: the input is what arrives on the
// control pipe from a child that sends anything, read against a real ring.
// Whatever comes, the reader hands out only spans that are the next slot in
// order, within one slot, and it stops: an error, or the end.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "channel.h"

namespace {

// The pipe's bytes, from a memory file: a pipe would hold only so much
// before the writer blocked.
helper::File controlBytes(std::span<const uint8_t> input) {
  const int fd = ::memfd_create("control", MFD_CLOEXEC);
  if (fd < 0) __builtin_trap();
  for (size_t done = 0; done < input.size();) {
    const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    if (n <= 0) __builtin_trap();
    done += static_cast<size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) __builtin_trap();
  return helper::File::adopt(helper::Fd(fd, helper::realSyscalls()), "disk.img.xz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ring = helper::Ring::create();
  if (!ring) __builtin_trap();
  const char* slots = ring->slots().data();
  helper::ChunkReceiver in(controlBytes({data, size}), std::move(*ring),
                           helper::Compression::Xz);
  // A chunk takes a message, and so does the size: more than that many
  // chunks would be the reader going on with nothing to go on.
  const size_t most = size / 32;
  for (size_t n = 0;; ++n) {
    auto chunk = in.next();
    if (!chunk) {
      // One line, whatever came.
      for (char c : chunk.error().message()) {
        if (c == '\n') __builtin_trap();
      }
      break;
    }
    if (chunk->data.empty()) break;
    if (n >= most || chunk->data.data() != slots + (n % helper::kSlots) * helper::kChunkSize ||
        chunk->data.size() > helper::kChunkSize) {
      __builtin_trap();
    }
    // Reads both ends of it, as the device write would.
    volatile char first = chunk->data.front();
    volatile char last = chunk->data.back();
    (void)first;
    (void)last;
  }
  return 0;
}
