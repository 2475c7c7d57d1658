/*
 * Turns an image's size or block map into the parts of each chunk to move. Without a map one
 * full-chunk piece serves every offset; with one, piecesOf() cuts the ranges at chunk borders. Its
 * cursor next_ never goes back, so a second pass needs a copy taken before the first.
 */
#include "plan.h"

#include <algorithm>

#include "chunk.h"

namespace helper {

Plan Plan::whole(int64_t size, std::optional<Digest> expected) {
  Plan plan;
  plan.size_ = std::max<int64_t>(size, 0);
  plan.expected_ = expected;
  plan.pieces_.push_back({0, kChunkSize});
  return plan;
}

Result<Plan> Plan::mapped(BlockMap map, const std::string& mapPath, int64_t imageSize,
                          const std::string& imagePath, std::optional<Digest> expected) {
  if (imageSize > 0 && imageSize != map.imageSize) {
    return fail("failed to open bmap: " + printable(mapPath) + ": it maps an image of " +
                std::to_string(map.imageSize) + " bytes, not the " + std::to_string(imageSize) +
                " of " + printable(imagePath));
  }
  Plan plan;
  plan.size_ = map.imageSize;
  plan.mappedBytes_ = map.mappedBytes();
  plan.map_ = std::move(map);
  plan.expected_ = expected;
  return plan;
}

std::span<const Piece> Plan::piecesOf(int64_t offset) {
  if (!map_) return pieces_;
  pieces_.clear();
  rangeOf_.clear();
  const int64_t chunkEnd = offset + static_cast<int64_t>(kChunkSize);
  const auto& ranges = map_->ranges;
  while (next_ < ranges.size() && map_->end(ranges[next_]) <= offset) ++next_;
  // next_ stays on a range that runs past this chunk: one from 4096 bytes before the border to
  // 4096 after it gives the chunk's last 4096 bytes now and [0, 4096) next time, under the same
  // index.
  for (size_t i = next_; i < ranges.size() && map_->begin(ranges[i]) < chunkEnd; ++i) {
    const int64_t begin = std::max(map_->begin(ranges[i]), offset);
    const int64_t end = std::min(map_->end(ranges[i]), chunkEnd);
    if (begin >= end) continue;
    pieces_.push_back({static_cast<size_t>(begin - offset), static_cast<size_t>(end - offset)});
    rangeOf_.push_back(i);
  }
  return pieces_;
}

}  // namespace helper
