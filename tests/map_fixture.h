// Block maps made in memory for a test's own image: ranges of blocks, each
// with the checksum of the image's bytes there, as a map's build would give.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "block_map.h"
#include "digest.h"

namespace testing_support {

inline helper::BlockMap mapOf(const std::string& image, int64_t blockSize,
                              const std::vector<std::pair<int64_t, int64_t>>& ranges,
                              helper::HashType type = helper::HashType::Sha256) {
  helper::BlockMap map;
  map.imageSize = static_cast<int64_t>(image.size());
  map.blockSize = blockSize;
  map.blocksCount = (map.imageSize + blockSize - 1) / blockSize;
  map.checksumType = type;
  for (auto [first, last] : ranges) {
    helper::MappedRange r{first, last, {}};
    const int64_t begin = first * blockSize;
    const int64_t end = std::min((last + 1) * blockSize, map.imageSize);
    helper::Hash hash(type);
    hash.update({image.data() + begin, static_cast<size_t>(end - begin)});
    r.checksum = hash.finish();
    map.mappedBlocks += last - first + 1;
    map.ranges.push_back(std::move(r));
  }
  return map;
}

}  // namespace testing_support
