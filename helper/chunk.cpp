#include "chunk.h"

#include <unistd.h>

#include <algorithm>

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
  return ChunkBuffer(static_cast<char*>(::operator new(bytes, at)), ChunkDelete{at});
}

}  // namespace helper
