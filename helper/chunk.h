// The unit the image is copied and compared in, and the buffer that holds one.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

namespace helper {

// Every chunk is this size, and so is a buffer that carries one.
inline constexpr size_t kChunkSize = 1 << 20;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using ChunkBuffer = std::unique_ptr<char, FreeDeleter>;

// One chunk's buffer, starting at a multiple of `align` and at least of a
// page: the kernel's copies to and from it (the whole cost of a copy on
// tmpfs) then move whole aligned pages instead of straddling two for each,
// and O_DIRECT takes it as it is. Null when the memory cannot be had.
ChunkBuffer allocateChunk(size_t align = 0);

// A chunk's buffer on a page of its own, from operator new: memory that
// cannot be had ends the command through the new handler, with the one line
// every other allocation failure gives.
inline constexpr std::align_val_t kPageAlign{4096};
struct PageDelete {
  void operator()(char* p) const { ::operator delete(p, kPageAlign); }
};
using PageChunk = std::unique_ptr<char, PageDelete>;
inline PageChunk newPageChunk(size_t bytes = kChunkSize) {
  return PageChunk(static_cast<char*>(::operator new(bytes, kPageAlign)));
}

}  // namespace helper
