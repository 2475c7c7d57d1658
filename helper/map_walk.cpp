/*
 * Cuts a block map's ranges into the pieces that fall in each chunk, and compares the chunk's
 * length, its mapped bytes and its gaps with what the map says. piecesOf() comes first for a
 * chunk: it sets the offset, pieces and range indices that check() and checkGaps() then work from.
 * check() hands copies of these to the hashing thread, whose hash state and failure are touched by
 * the caller only after a wait.
 */
#include "map_walk.h"

#include <algorithm>
#include <cstring>

#include "chunk.h"

namespace helper {

std::span<const Piece> MapWalk::piecesOf(int64_t offset) {
  offset_ = offset;
  pieces_.clear();
  rangeOf_.clear();
  const int64_t chunkEnd = offset + static_cast<int64_t>(kChunkSize);
  const auto& ranges = map_->ranges;
  while (next_ < ranges.size() && map_->end(ranges[next_]) <= offset) ++next_;
  // Starts at next_ without moving it, so a range that runs on past chunkEnd is found again for
  // the next chunk.
  for (size_t i = next_; i < ranges.size() && map_->begin(ranges[i]) < chunkEnd; ++i) {
    const int64_t begin = std::max(map_->begin(ranges[i]), offset);
    const int64_t end = std::min(map_->end(ranges[i]), chunkEnd);
    if (begin >= end) continue;
    pieces_.push_back({static_cast<size_t>(begin - offset), static_cast<size_t>(end - offset)});
    rangeOf_.push_back(i);
  }
  return pieces_;
}

Outcome MapWalk::check(std::span<const char> chunk) {
  // The earlier chunks' verdict first: the thread is done with them after this.
  hasher_.wait();
  if (failed_) return std::unexpected(*failed_);
  // With 10 bytes of the image left at offset_, exactly 10 are expected; at or past its end 0 are,
  // so an empty chunk passes there.
  const auto expected = std::clamp<int64_t>(map_->imageSize - offset_, 0, kChunkSize);
  const auto got = static_cast<int64_t>(chunk.size());
  if (got < expected) {
    return fail("wrong image: " + printable(path_) + ": its data ends at byte " +
                std::to_string(offset_ + got) + ", the block map's image at byte " +
                std::to_string(map_->imageSize));
  }
  if (got > expected) {
    return fail("wrong image: " + printable(path_) + ": its data goes on past byte " +
                std::to_string(map_->imageSize) + ", where the block map's image ends");
  }
  // The pieces as they are now: the next piecesOf() may come before the
  // thread is done with them.
  hasher_.add([this, chunk, pieces = pieces_, rangeOf = rangeOf_, offset = offset_] {
    for (size_t k = 0; k < pieces.size() && !failed_; ++k) {
      const Piece& p = pieces[k];
      const MappedRange& range = map_->ranges[rangeOf[k]];
      if (!hash_ || hashing_ != rangeOf[k]) {
        hash_.emplace(map_->checksumType);
        hashing_ = rangeOf[k];
      }
      hash_->update(chunk.subspan(p.begin, p.end - p.begin));
      // A range that goes on past this piece keeps its hash open, and the next chunk's first piece
      // continues it.
      if (offset + static_cast<int64_t>(p.end) < map_->end(range)) continue;
      const bool same = hash_->finish() == range.checksum;
      hash_.reset();
      if (!same) {
        failed_ = Error("wrong image: " + printable(path_) + ": blocks " +
                        std::to_string(range.first) + "-" + std::to_string(range.last) +
                        " differ from the block map");
      }
    }
  });
  return {};
}

namespace {

// Where the first byte that is not zero is; bytes.size() if none. A gap is
// mostly one long run of zeros, which memcmp against itself, one byte on,
// compares many bytes at a time.
size_t firstNonZero(std::span<const char> bytes) {
  if (bytes.empty()) return 0;
  // A zero first byte, with each byte equal to the one after it, means all are zero. The empty
  // case has returned already, as size() - 1 would wrap.
  if (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0) {
    return bytes.size();
  }
  return static_cast<size_t>(std::ranges::find_if(bytes, [](char c) { return c != 0; }) - bytes.begin());
}

}  // namespace

Outcome MapWalk::checkGaps(std::span<const char> chunk) const {
  size_t from = 0;
  // One round more than there are pieces, for the gap after the last: in a 100-byte chunk with
  // pieces 20-40 and 60-90, the gaps are 0-20, 40-60 and 90-100.
  for (size_t k = 0; k <= pieces_.size(); ++k) {
    const size_t to = std::min(k < pieces_.size() ? pieces_[k].begin : chunk.size(), chunk.size());
    if (from < to) {
      if (const size_t at = from + firstNonZero(chunk.subspan(from, to - from)); at < to) {
        return fail("wrong image: " + printable(path_) + ": block " +
                    std::to_string((offset_ + static_cast<int64_t>(at)) / map_->blockSize) +
                    " holds data the block map leaves out");
      }
    }
    if (k < pieces_.size()) from = std::max(from, pieces_[k].end);
  }
  return {};
}

Outcome MapWalk::finish() {
  // The last check() only queued its chunk, so a mismatch there can first be seen after this wait.
  hasher_.wait();
  if (failed_) return std::unexpected(*failed_);
  return {};
}

Outcome checkMapFits(const BlockMap& map, const std::string& mapPath, const Image& image) {
  if (image.size() <= 0 || image.size() == map.imageSize) return {};
  return fail("failed to open bmap: " + printable(mapPath) + ": it maps an image of " +
              std::to_string(map.imageSize) + " bytes, not the " + std::to_string(image.size()) +
              " of " + printable(image.path()));
}

}  // namespace helper
