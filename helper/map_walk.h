// An image walked chunk by chunk beside its block map: which pieces of each
// chunk the map holds, and whether each range, once all of it has gone by,
// has the checksum the map gives it. Burn and verify both walk this way.
//
// The ranges are hashed on a thread of their own (Hasher, digest.h) while
// the next chunk is read and written or compared: a range's verdict comes
// one chunk late, from the next check() or from finish().
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "block_map.h"
#include "digest.h"
#include "error.h"
#include "image.h"

namespace helper {

class MapWalk {
 public:
  // `imagePath` names the image in a mismatch.
  MapWalk(const BlockMap& map, std::string imagePath) : map_(&map), path_(std::move(imagePath)) {}

  // The map's pieces of the chunk at `offset` (a multiple of the chunk
  // size), in order; chunks are asked for in order. Empty for a chunk of
  // free space.
  std::span<const Piece> piecesOf(int64_t offset);

  // The chunk last asked for, as read (empty at the end of the data), in
  // memory of ours: its pieces are queued for hashing, and must stay as
  // they are until the next check() or finish() has returned (two buffers
  // in turn will do). It fails where the data is not the map's image: a
  // chunk shorter or longer than the map's image size leaves it ("wrong
  // image: <image>: its data ends at byte <N>, the block map's image at
  // byte <M>", "... its data goes on past byte <M>, where the block map's
  // image ends"), or a range that ended in an earlier chunk has another
  // checksum than the map's ("wrong image: <image>: blocks <A>-<B> differ
  // from the block map").
  Outcome check(std::span<const char> chunk);

  // The chunk last asked for, as the image holds all of it (an image read
  // whole anyway: decoded, or hashed for a digest): what the map leaves out
  // must be zeros, the holes a map is made from. "wrong image: <image>:
  // block <N> holds data the block map leaves out" names the first block
  // that is not: the map is another image's.
  [[nodiscard]] Outcome checkGaps(std::span<const char> chunk) const;

  // Waits for the hashing of every chunk checked; the last ranges' verdict.
  Outcome finish();

  // Whether the data has ended where the map's image does: past it, the
  // walk is over.
  [[nodiscard]] bool over(int64_t offset) const { return offset >= map_->imageSize; }

  // The bytes the map holds, all told: what progress counts.
  [[nodiscard]] int64_t mappedBytes() const { return map_->mappedBytes(); }

 private:
  const BlockMap* map_;
  std::string path_;
  int64_t offset_ = 0;     // the chunk last asked for
  size_t next_ = 0;        // the first range that does not end before it
  std::vector<Piece> pieces_;
  std::vector<size_t> rangeOf_;  // each piece's range
  // The hashing thread's alone between a check() and the next wait:
  std::optional<Hash> hash_;     // of the range under way
  size_t hashing_ = 0;           // which range that is
  std::optional<Error> failed_;  // the first range whose checksum differs
  Hasher hasher_;                // gone before what it hashes
};

// Whether `image`, of the size it states (0: not stated), is the one `map`
// (read from `mapPath`) was made for: "failed to open bmap: <bmap>: it maps
// an image of <M> bytes, not the <N> of <image>". An image of unstated size
// is checked as it is read (MapWalk::check).
Outcome checkMapFits(const BlockMap& map, const std::string& mapPath, const Image& image);

}  // namespace helper
