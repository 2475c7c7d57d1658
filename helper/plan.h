// What a command moves, decided once from its operands and options before
// anything is read: which bytes of the image (the whole image, or a block
// map's ranges), whether the device's first chunk is held back until the
// image has proven itself, and what it must prove itself against.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "block_map.h"
#include "digest.h"
#include "error.h"

namespace helper {

// A part of a chunk, [begin, end) in bytes from the chunk's start.
struct Piece {
  size_t begin = 0;
  size_t end = 0;
};

class Plan {
 public:
  // All of an image of `size` bytes (0: not known before it is read).
  static Plan whole(int64_t size, std::optional<Digest> expected = {});

  // The ranges of `map`, read from `mapPath`, for an image of `imageSize`
  // bytes (0: not stated) at `imagePath`: "failed to open bmap: <bmap>: it
  // maps an image of <M> bytes, not the <N> of <image>" when the two do not
  // belong together. An image of unstated size is held to the map's size as
  // it is read (Checks, checks.h).
  static Result<Plan> mapped(BlockMap map, const std::string& mapPath, int64_t imageSize,
                             const std::string& imagePath, std::optional<Digest> expected = {});

  [[nodiscard]] const BlockMap* map() const { return map_ ? &*map_ : nullptr; }
  [[nodiscard]] const std::optional<Digest>& expected() const { return expected_; }

  // Whether the image must prove itself before the device's first chunk
  // holds its bytes: against a published digest, or range by range.
  [[nodiscard]] bool checked() const { return map_.has_value() || expected_.has_value(); }

  // Whether every byte of the image is read, not only the pieces: its
  // digest is of all of it.
  [[nodiscard]] bool readsAll() const { return !map_ || expected_.has_value(); }

  // The size the data must have, where it is known: the map's image, or
  // the size the image gave. 0 where it is not known.
  [[nodiscard]] int64_t size() const { return size_; }

  // The mapped bytes, all told (counted once): what progress counts with a
  // map. 0 without one, where progress is the image's own measure.
  [[nodiscard]] int64_t mappedBytes() const { return mappedBytes_; }

  // The plan's pieces of the chunk at `offset` (a multiple of the chunk
  // size), in order, with the range of the map each one belongs to; chunks
  // are asked for in order. The whole chunk without a map; empty for a
  // chunk of free space.
  std::span<const Piece> piecesOf(int64_t offset);
  [[nodiscard]] std::span<const size_t> rangesOfPieces() const { return rangeOf_; }

 private:
  std::optional<BlockMap> map_;
  std::optional<Digest> expected_;
  int64_t size_ = 0;
  int64_t mappedBytes_ = 0;
  size_t next_ = 0;  // the first range that does not end before the chunk last asked for
  std::vector<Piece> pieces_;
  std::vector<size_t> rangeOf_;
};

}  // namespace helper
