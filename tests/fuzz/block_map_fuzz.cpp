// Fuzzes both ends of the block map's pipe. The input is taken twice: as
// records a child taken over by a crafted map could send, and as the map's
// XML itself, through the child's parser and then our check. Whatever comes,
// nothing is read outside the bytes there are (the sanitizers stop at the
// first such read), and a map that checks out keeps every promise the
// helper's writer relies on: its ranges sorted, apart, inside the image,
// their blocks all told what the map says.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "block_map.h"
#include "block_map_parser.h"

namespace {

void checkPromises(const helper::Result<helper::BlockMap>& map) {
  if (!map) {
    // One line, whatever the child sent.
    for (char c : map.error().message()) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) __builtin_trap();
    }
    return;
  }
  int64_t blocks = 0;
  int64_t after = -1;
  for (const helper::MappedRange& r : map->ranges) {
    if (r.first <= after || r.last < r.first || r.last >= map->blocksCount ||
        r.checksum.size() != helper::hashSize(map->checksumType) || map->begin(r) >= map->end(r) ||
        map->end(r) > map->imageSize) {
      __builtin_trap();
    }
    blocks += r.last - r.first + 1;
    after = r.last;
  }
  if (blocks != map->mappedBlocks || map->mappedBytes() > map->imageSize) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkPromises(helper::checkBlockMapRecords(input, input));
  checkPromises(helper::checkBlockMapRecords(helper::parseBlockMapRecords(input), input));
  return 0;
}
