// The unit the image is copied and compared in, and the buffer that holds one.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <span>

namespace helper {

// Every chunk is this size, and so is a buffer that carries one.
inline constexpr size_t kChunkSize = 1 << 20;

// The system's page size, read once.
size_t pageSize();

struct ChunkDelete {
  std::align_val_t align;
  void operator()(char* p) const { ::operator delete(p, align); }
};
using ChunkBuffer = std::unique_ptr<char, ChunkDelete>;

// One chunk's buffer, starting at a multiple of `align` and at least of a
// page: the kernel's copies to and from it (the whole cost of a copy on
// tmpfs) then move whole aligned pages instead of straddling two for each,
// and O_DIRECT takes it as it is. From operator new: memory that cannot be
// had ends the command through the new handler, with the one line every
// other allocation failure gives.
// `bytes` is a chunk unless asked otherwise.
ChunkBuffer allocateChunk(size_t align = 0, size_t bytes = kChunkSize);

// Where the first byte that is not zero is; bytes.size() if none.
size_t firstNonZero(std::span<const char> bytes);

}  // namespace helper
