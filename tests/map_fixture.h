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

// What the image of a map made from it holds: `data` in the ranges, zeros
// in the holes the map leaves out.
inline std::string zerosOutside(const std::string& data, int64_t blockSize,
                                const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  std::string out(data.size(), '\0');
  for (auto [first, last] : ranges) {
    const auto begin = static_cast<size_t>(first * blockSize);
    const auto end = std::min(static_cast<size_t>((last + 1) * blockSize), out.size());
    out.replace(begin, end - begin, data.substr(begin, end - begin));
  }
  return out;
}

// What a device that held `old` holds after a good burn of `image` with
// `map`: the ranges from the image, the rest of the first MiB zero (it is
// held back, zeroed first), everything else as it was.
inline std::string afterMappedBurn(const std::string& old, const std::string& image,
                                   const helper::BlockMap& map) {
  constexpr size_t kFirst = 1 << 20;
  std::string out = old;
  std::fill_n(out.begin(), std::min(kFirst, out.size()), '\0');
  for (const auto& r : map.ranges) {
    const auto b = static_cast<size_t>(map.begin(r));
    const auto e = static_cast<size_t>(map.end(r));
    out.replace(b, e - b, image.substr(b, e - b));
  }
  return out;
}

}  // namespace testing_support
