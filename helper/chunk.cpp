#include "chunk.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace helper {

size_t pageSize() {
  static const size_t page = [] {
    const long got = ::sysconf(_SC_PAGESIZE);
    return got > 0 ? static_cast<size_t>(got) : size_t{4096};
  }();
  return page;
}

ChunkBuffer allocateChunk(size_t align, size_t bytes) {
  const std::align_val_t at{std::max(align, pageSize())};
  char* bytesAt = static_cast<char*>(::operator new(bytes, at));
  // Every byte of a buffer is written soon anyway. Asking for all its pages
  // at once costs one call; touching them in the copy costs a fault per
  // page, which in a virtual machine adds up to milliseconds per buffer. A
  // kernel that does not know the advice (before 5.14) just faults.
  (void)::madvise(bytesAt, bytes, MADV_POPULATE_WRITE);
  return ChunkBuffer(bytesAt, ChunkDelete{at});
}

// A run of zeros (a gap in a map, a card's free space) is mostly one long
// one, which memcmp against itself, one byte on, compares many bytes at a
// time; anything else mostly ends it within its first bytes.
size_t firstNonZero(std::span<const char> bytes) {
  if (bytes.empty()) return 0;
  if (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0) {
    return bytes.size();
  }
  return static_cast<size_t>(std::ranges::find_if(bytes, [](char c) { return c != 0; }) -
                             bytes.begin());
}

}  // namespace helper
