#include "block_map.h"

#include <algorithm>

namespace helper {

int64_t BlockMap::end(const MappedRange& r) const {
  return std::min((r.last + 1) * blockSize, imageSize);
}

int64_t BlockMap::mappedBytes() const {
  int64_t sum = 0;
  for (const MappedRange& r : ranges) sum += end(r) - begin(r);
  return sum;
}

Result<BlockMap> readBlockMap(const std::string& path, const OnBehalf&, Syscalls&) {
  return fail("failed to open bmap: " + printable(path) + ": not read yet");
}

std::string parseBlockMapRecords(std::string_view) { return {}; }

Result<BlockMap> checkBlockMapRecords(std::string_view, std::string_view) {
  return fail("not read yet");
}

}  // namespace helper
