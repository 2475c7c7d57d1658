// An image planned beside its block map: the pieces of each chunk, and the
// checks that hold each range to its checksum once all of it has gone by.
#include "checks.h"
#include "plan.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "chunk.h"
#include "map_fixture.h"
#include "support.h"

namespace {

using namespace testing_support;
using helper::kChunkSize;

constexpr int64_t kBlock = 4096;
constexpr auto kChunk = static_cast<int64_t>(kChunkSize);

helper::Outcome take(helper::Checks& checks, int64_t offset, const std::string& chunk,
                     std::span<const helper::Piece> pieces = {},
                     std::span<const size_t> ranges = {}, bool whole = false) {
  helper::Moved moved;
  moved.offset = offset;
  moved.data = chunk;
  moved.pieces = pieces;
  moved.ranges = ranges;
  moved.whole = whole;
  return checks.take(moved);
}

// The pieces of every chunk, as "chunk:begin-end" in bytes, and the verdict
// of checking them in order (a range's comes with the next chunk's check).
std::string walk(const std::string& image, const helper::BlockMap& map) {
  auto plan = helper::Plan::mapped(map, "map", 0, "img");
  if (!plan) return plan.error().message();
  helper::Checks w(*plan, "img");
  std::string out;
  // A chunk stays as it is until the next check: two in turn.
  std::array<std::string, 2> chunks;
  size_t turn = 0;
  for (int64_t offset = 0;; offset += kChunk) {
    const auto pieces = plan->piecesOf(offset);
    for (const helper::Piece& p : pieces) {
      out += std::to_string(offset / kChunk) + ":" + std::to_string(p.begin) + "-" +
             std::to_string(p.end) + " ";
    }
    const auto at = std::min(static_cast<size_t>(offset), image.size());
    std::string& chunk = chunks[turn++ % 2];
    chunk = image.substr(at, kChunkSize);
    if (auto ok = take(w, offset, chunk, pieces, plan->rangesOfPieces()); !ok) {
      return out + ok.error().message();
    }
    if (chunk.empty() || offset + kChunk >= plan->size()) break;
  }
  if (auto ok = w.finish(); !ok) return out + ok.error().message();
  return out + "ok";
}

struct WalkCase {
  std::string name;
  size_t imageSize;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  std::string expected;
};

class Walk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(Walk, PiecesAndChecksums) {
  const std::string image = pattern(GetParam().imageSize);
  EXPECT_EQ(walk(image, mapOf(image, kBlock, GetParam().ranges)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Maps, Walk,
    ::testing::Values(
        WalkCase{"OneBlock", 3 * kChunkSize, {{0, 0}}, "0:0-4096 ok"},
        // A range across a chunk's end is two pieces, its checksum over both.
        WalkCase{"AcrossChunks", 3 * kChunkSize, {{255, 256}, {600, 700}},
                 "0:1044480-1048576 1:0-4096 2:360448-774144 ok"},
        // The last block is as short as the image.
        WalkCase{"ShortLastBlock", kChunkSize + 100, {{2, 2}, {256, 256}}, "0:8192-12288 1:0-100 ok"},
        WalkCase{"NothingMapped", 2 * kChunkSize, {}, "ok"},
        WalkCase{"Everything", kChunkSize + 10, {{0, 256}}, "0:0-1048576 1:0-10 ok"}),
    [](const auto& info) { return info.param.name; });

TEST(WalkMismatch, NamesTheRangeWhoseBytesDiffer) {
  std::string image = pattern(3 * kChunkSize);
  const auto map = mapOf(image, kBlock, {{1, 2}, {255, 300}, {700, 700}});
  image[260 * kBlock + 7] ^= 1;  // inside the second range, in its second chunk
  EXPECT_EQ(walk(image, map),
            "0:4096-12288 0:1044480-1048576 1:0-184320 2:770048-774144 "
            "wrong image: img: blocks 255-300 differ from the block map");
  // Outside every range, a change is nobody's business.
  image = pattern(3 * kChunkSize);
  image[400 * kBlock] ^= 1;
  EXPECT_EQ(walk(image, map), "0:4096-12288 0:1044480-1048576 1:0-184320 2:770048-774144 ok");
}

TEST(WalkMismatch, DataOfAnotherLengthIsNotTheMapsImage) {
  const std::string image = pattern(2 * kChunkSize);
  auto plan = helper::Plan::mapped(mapOf(image, kBlock, {{0, 0}}), "map", 0, "img");
  ASSERT_TRUE(plan);
  helper::Checks shorter(*plan, "img");
  const std::string first = image.substr(0, kChunkSize);
  ASSERT_TRUE(take(shorter, 0, first));
  const std::string tail = image.substr(0, 10);
  EXPECT_EQ(message(take(shorter, kChunk, tail)),
            "wrong image: img: its data ends at byte 1048586, the block map's image at byte 2097152");
  helper::Checks longer(*plan, "img");
  EXPECT_EQ(message(take(longer, 2 * kChunk, "x")),
            "wrong image: img: its data goes on past byte 2097152, where the block map's image ends");
}

// A chunk read whole shows what the map leaves out: zeros there are the
// holes a map is made from, anything else makes the map another image's.
TEST(WalkMismatch, DataWhereTheMapHasNoneIsNamedByItsBlock) {
  std::string image(2 * kChunkSize, '\0');
  image.replace(kBlock, kBlock, pattern(kBlock));
  auto plan = helper::Plan::mapped(mapOf(image, kBlock, {{1, 1}}), "map", 0, "img");
  ASSERT_TRUE(plan);
  helper::Checks whole(*plan, "img");
  const std::string first = image.substr(0, kChunkSize);
  auto pieces = plan->piecesOf(0);
  ASSERT_TRUE(take(whole, 0, first, pieces, plan->rangesOfPieces(), true));
  std::string second = image.substr(kChunkSize);
  second[5 * kBlock + 1] = 1;
  pieces = plan->piecesOf(kChunk);
  EXPECT_EQ(message(take(whole, kChunk, second, pieces, plan->rangesOfPieces(), true)),
            "wrong image: img: block 261 holds data the block map leaves out");
  // Read at the pieces alone, the rest of a chunk is nobody's business.
  helper::Checks partial(*plan, "img");
  ASSERT_TRUE(take(partial, 0, first, plan->piecesOf(0), plan->rangesOfPieces()));
  EXPECT_TRUE(take(partial, kChunk, second, plan->piecesOf(kChunk), plan->rangesOfPieces()));
}

// A map made for an image of another size is refused when the plan is made,
// before anything is read.
TEST(WalkMismatch, MapOfAnotherSizeIsRefusedByThePlan) {
  const std::string image = pattern(2 * kChunkSize);
  EXPECT_EQ(message(helper::Plan::mapped(mapOf(image, kBlock, {{0, 0}}), "m.bmap", kChunk, "i.img")),
            "failed to open bmap: m.bmap: it maps an image of 2097152 bytes, not the 1048576 of "
            "i.img");
}

}  // namespace
