// Block maps made in memory for a test's own image: ranges of blocks, each
// with the checksum of the image's bytes there, as a map's build would give,
// and the file such a build publishes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "block_map.h"
#include "digest.h"

namespace testing_support {

// A range's bytes in the image, [begin, end), as the format counts them:
// from its first block to the end of its last, or to the image's end where
// that comes first. Worked out here from the range's numbers, apart from
// the helper's own arithmetic, which is what the tests check.
inline std::pair<size_t, size_t> bytesOf(const helper::BlockMap& map, const helper::MappedRange& r) {
  const int64_t begin = r.first * map.blockSize;
  const int64_t end = std::min((r.last + 1) * map.blockSize, map.imageSize);
  return {static_cast<size_t>(begin), static_cast<size_t>(end)};
}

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
    const auto [begin, end] = bytesOf(map, r);
    helper::Hash hash(type);
    hash.update({image.data() + begin, end - begin});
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
    const auto [begin, end] = bytesOf(map, r);
    out.replace(begin, end - begin, image.substr(begin, end - begin));
  }
  return out;
}

// `map` as the file a build publishes: version 2.0, laid out as bmaptool
// lays it out, sealed with its own checksum.
inline std::string bmapFile(const helper::BlockMap& map) {
  const size_t digits = 2 * helper::hashSize(map.checksumType);
  const std::string zeros(digits, '0');
  std::string xml = "<?xml version=\"1.0\" ?>\n<bmap version=\"2.0\">\n";
  xml += "    <ImageSize> " + std::to_string(map.imageSize) + " </ImageSize>\n";
  xml += "    <BlockSize> " + std::to_string(map.blockSize) + " </BlockSize>\n";
  xml += "    <BlocksCount> " + std::to_string(map.blocksCount) + " </BlocksCount>\n";
  xml += "    <MappedBlocksCount> " + std::to_string(map.mappedBlocks) + " </MappedBlocksCount>\n";
  xml += std::string("    <ChecksumType> ") +
         (map.checksumType == helper::HashType::Sha1 ? "sha1" : "sha256") + " </ChecksumType>\n";
  xml += "    <BmapFileChecksum> " + zeros + " </BmapFileChecksum>\n    <BlockMap>\n";
  for (const auto& r : map.ranges) {
    const std::string blocks =
        r.first == r.last ? std::to_string(r.first) : std::to_string(r.first) + "-" + std::to_string(r.last);
    xml += "        <Range chksum=\"" + helper::hex(r.checksum) + "\"> " + blocks + " </Range>\n";
  }
  xml += "    </BlockMap>\n</bmap>\n";
  helper::Hash hash(map.checksumType);
  hash.update(xml);
  return xml.replace(xml.find(zeros), digits, helper::hex(hash.finish()));
}

}  // namespace testing_support
