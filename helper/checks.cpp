#include "checks.h"

#include <algorithm>

#include "chunk.h"

namespace helper {

std::optional<Error> Checks::verdictOn(const Moved& moved) const {
  if (failed_) return failed_;
  const BlockMap* map = plan_->map();
  if (map == nullptr) return std::nullopt;
  const int64_t offset = moved.offset;
  const std::span<const char> chunk = moved.data;
  const auto expected = std::clamp<int64_t>(map->imageSize - offset, 0, kChunkSize);
  const auto got = static_cast<int64_t>(chunk.size());
  if (got < expected) {
    return Error("wrong image: " + printable(path_) + ": its data ends at byte " +
                 std::to_string(offset + got) + ", the block map's image at byte " +
                 std::to_string(map->imageSize));
  }
  if (got > expected) {
    return Error("wrong image: " + printable(path_) + ": its data goes on past byte " +
                 std::to_string(map->imageSize) + ", where the block map's image ends");
  }
  // An image read whole anyway (decoded, or hashed for a digest) shows what
  // the map leaves out: the holes a map is made from, zeros. Anything else
  // there means the map is another image's.
  if (!moved.whole) return std::nullopt;
  size_t from = 0;
  for (size_t k = 0; k <= moved.pieces.size(); ++k) {
    const size_t to = std::min(k < moved.pieces.size() ? moved.pieces[k].begin : chunk.size(),
                               chunk.size());
    if (from < to) {
      if (const size_t at = from + firstNonZero(chunk.subspan(from, to - from)); at < to) {
        return Error("wrong image: " + printable(path_) + ": block " +
                     std::to_string((offset + static_cast<int64_t>(at)) / map->blockSize) +
                     " holds data the block map leaves out");
      }
    }
    if (k < moved.pieces.size()) from = std::max(from, moved.pieces[k].end);
  }
  return std::nullopt;
}

Outcome Checks::take(const Moved& moved) {
  // The earlier chunks' verdict first: the thread is done with them after this.
  hasher_.wait();
  const std::optional<Error> verdict = rangesDone_ ? std::nullopt : verdictOn(moved);
  const BlockMap* map = plan_->map();
  // The pieces as they are now: the plan moves on to the next chunk's
  // before the thread is done with these. A chunk refused still counts for
  // the digest, which may outrank the refusal.
  std::vector<Piece> mapped;
  std::vector<size_t> rangeOf;
  if (map != nullptr && !rangesDone_ && !verdict) {
    mapped.assign(moved.pieces.begin(), moved.pieces.end());
    rangeOf.assign(moved.ranges.begin(), moved.ranges.end());
  }
  if (!mapped.empty() || sha_) {
    hasher_.add([this, map, chunk = moved.data, mapped = std::move(mapped),
                 rangeOf = std::move(rangeOf), offset = moved.offset] {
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
  }
  if (verdict) return refuse(*verdict);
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
