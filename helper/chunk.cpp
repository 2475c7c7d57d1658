#include "chunk.h"

#include <unistd.h>

#include <algorithm>

namespace helper {

ChunkBuffer allocateChunk(size_t align) {
  const long page = ::sysconf(_SC_PAGESIZE);
  align = std::max(align, page > 0 ? static_cast<size_t>(page) : size_t{4096});
  return ChunkBuffer(static_cast<char*>(std::aligned_alloc(align, kChunkSize)));
}

}  // namespace helper
