#include "checks.h"

#include <algorithm>

#include "chunk.h"

namespace helper {

Outcome Checks::take(const Moved& moved) {
  const int64_t offset = moved.offset;
  const std::span<const char> chunk = moved.data;
  // The earlier chunks' verdict first: the thread is done with them after this.
  hasher_.wait();
  if (failed_ && !rangesDone_) return refuse(*failed_);
  const BlockMap* map = plan_->map();
  if (map != nullptr && !rangesDone_) {
    const auto expected = std::clamp<int64_t>(map->imageSize - offset, 0, kChunkSize);
    const auto got = static_cast<int64_t>(chunk.size());
    if (got < expected) {
      return refuse(Error("wrong image: " + printable(path_) + ": its data ends at byte " +
                          std::to_string(offset + got) + ", the block map's image at byte " +
                          std::to_string(map->imageSize)));
    }
    if (got > expected) {
      return refuse(Error("wrong image: " + printable(path_) + ": its data goes on past byte " +
                          std::to_string(map->imageSize) + ", where the block map's image ends"));
    }
  }
  // The pieces as they are now: the plan moves on to the next chunk's
  // before the thread is done with these.
  std::vector<Piece> mapped;
  std::vector<size_t> rangeOf;
  if (map != nullptr && !rangesDone_) {
    mapped.assign(moved.pieces.begin(), moved.pieces.end());
    rangeOf.assign(moved.ranges.begin(), moved.ranges.end());
  }
  if (mapped.empty() && !sha_) return {};
  hasher_.add([this, map, chunk, mapped = std::move(mapped), rangeOf = std::move(rangeOf),
               offset] {
    if (sha_) sha_->update(chunk);
    for (size_t k = 0; k < mapped.size() && !failed_; ++k) {
      const Piece& p = mapped[k];
      const MappedRange& range = map->ranges[rangeOf[k]];
      if (!range_ || hashing_ != rangeOf[k]) {
        range_.emplace(map->checksumType);
        hashing_ = rangeOf[k];
      }
      range_->update(chunk.subspan(p.begin, p.end - p.begin));
      if (offset + static_cast<int64_t>(p.end) < map->end(range)) continue;
      const bool same = range_->finish() == range.checksum;
      range_.reset();
      if (!same) {
        failed_ = Error("wrong image: " + printable(path_) + ": blocks " +
                        std::to_string(range.first) + "-" + std::to_string(range.last) +
                        " differ from the block map");
      }
    }
  });
  return {};
}

Outcome Checks::finish() {
  hasher_.wait();
  if (failed_) return refuse(*failed_);
  return {};
}

Outcome Checks::refuse(const Error& error) {
  refused_ = true;
  return std::unexpected(error);
}

Digest Checks::digest() {
  hasher_.wait();
  return sha_ ? sha_->finish() : Digest{};
}

Outcome proveDigest(ImageDigests fromImage, const Digest& data, const Digest& expected,
                    const std::string& path) {
  fromImage.data = data;
  return checkDigest(fromImage, expected, path);
}

}  // namespace helper
