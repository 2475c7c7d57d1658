// Burn and verify with a block map, on files, with maps made in the test: what
// is written and read is the ranges and nothing else, each range proven.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "burn_and_verify.h"
#include "map_fixture.h"
#include "open_image.h"
#include "plan.h"
#include "support.h"
#include "target.h"

namespace {

using namespace testing_support;

constexpr int64_t kBlock = 4096;
// 12 KiB in the first chunk, 404 KiB across its end, a block, and the
// image's short last block: 107 blocks less 3192 bytes.
const std::vector<std::pair<int64_t, int64_t>> kRanges{{1, 3}, {200, 300}, {600, 600}, {768, 769}};

// A 3 MiB image and a little, mapped here and there (the first chunk too),
// and a 4 MiB device that holds something else.
class MappedCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    progressFd = ::open((dir / "progress").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(progressFd, 0);
    writeFile(iso, image);
    writeFile(device, old);
  }
  void TearDown() override { ::close(progressFd); }

  helper::Outcome burn(const std::string& path, const helper::BlockMap& with) {
    auto img = helper::openImage(path);
    if (!img) return std::unexpected(img.error());
    auto target = helper::findTarget(device, helper::LockMode::Exclusive);
    if (!target) return std::unexpected(target.error());
    auto plan = helper::Plan::mapped(with, "map", (*img)->size(), path);
    if (!plan) return std::unexpected(plan.error());
    return helper::burn(**img, *plan, *target, helper::realSyscalls(), progressFd);
  }
  helper::Outcome verify(const std::string& path) { return verifyWith(path, map); }
  helper::Outcome verifyWith(const std::string& path, const helper::BlockMap& with) {
    auto img = helper::openImage(path);
    if (!img) return std::unexpected(img.error());
    auto target = helper::findTarget(device, helper::LockMode::Shared);
    if (!target) return std::unexpected(target.error());
    auto plan = helper::Plan::mapped(with, "map", (*img)->size(), path);
    if (!plan) return std::unexpected(plan.error());
    return helper::verify(**img, *plan, *target, helper::realSyscalls(), progressFd);
  }
  std::string progress() { return readFile(dir / "progress"); }

  TempDir dir{"/var/tmp"};
  std::string iso = dir / "disk.img";
  std::string device = dir / "device";
  std::string image = zerosOutside(pattern(3 * kMiB + 5000, 7), kBlock, kRanges);
  std::string old = pattern(4 * kMiB, 8);
  helper::BlockMap map = mapOf(image, kBlock, kRanges);
  int progressFd = -1;
};

TEST_F(MappedCopy, WritesTheRangesAloneAndCountsTheirBytes) {
  ASSERT_EQ(map.mappedBytes(), 107 * kBlock - 3192);
  EXPECT_EQ(message(burn(iso, map)), "success");
  EXPECT_TRUE(readFile(device) == afterMappedBurn(old, image, map));
  // A line a written chunk, the first chunk's last, each counting the
  // mapped bytes on the device.
  EXPECT_EQ(progress(), "PROGRESS:42\nPROGRESS:43\nPROGRESS:44\nPROGRESS:100\n");
}

// A range that fills whole chunks past the first is still read at its own
// offsets, not as the next bytes of the file.
TEST_F(MappedCopy, RangeOverWholeChunksIsReadWhereItLies) {
  const helper::BlockMap wide = mapOf(image, kBlock, {{1, 3}, {256, 767}});
  EXPECT_EQ(message(burn(iso, wide)), "success");
  EXPECT_TRUE(readFile(device) == afterMappedBurn(old, image, wide));
  writeFile(device, readFile(iso));
  EXPECT_EQ(message(verifyWith(iso, wide)), "success");
}

TEST_F(MappedCopy, DecodedImageIsReadWholeAndWrittenAsTheMapSays) {
  shell("xz -0 -c \"$IN\" > \"$OUT\"", iso, dir / "disk.img.xz");
  EXPECT_EQ(message(burn(dir / "disk.img.xz", map)), "success");
  EXPECT_TRUE(readFile(device) == afterMappedBurn(old, image, map));
}

TEST_F(MappedCopy, ARangeThatIsNotTheMapsFailsAndLeavesTheFirstChunkZero) {
  std::string changed = image;
  changed[250 * kBlock] ^= 1;
  writeFile(iso, changed);
  EXPECT_EQ(message(burn(iso, map)),
            "wrong image: " + iso + ": blocks 200-300 differ from the block map");
  EXPECT_TRUE(readFile(device).substr(0, kMiB) == std::string(kMiB, '\0'));
  // Unmapped blocks past the first chunk were never written.
  EXPECT_TRUE(readFile(device).substr(2 * kMiB, kMiB) == old.substr(2 * kMiB, kMiB));
}

TEST_F(MappedCopy, VerifyComparesTheRangesAlone) {
  ASSERT_EQ(message(burn(iso, map)), "success");
  ASSERT_EQ(::ftruncate(progressFd, 0), 0);
  ASSERT_EQ(::lseek(progressFd, 0, SEEK_SET), 0);
  EXPECT_EQ(message(verify(iso)), "success");
  // Every chunk with a range has its line, the first chunk's too.
  EXPECT_EQ(progress(), "PROGRESS:55\nPROGRESS:97\nPROGRESS:98\nPROGRESS:100\n");
  // A change outside every range is none of verify's business...
  std::string held = readFile(device);
  held[400 * kBlock] ^= 1;
  writeFile(device, held);
  EXPECT_EQ(message(verify(iso)), "success");
  // ...one inside is named to the byte.
  held[600 * kBlock + 9] ^= 1;
  writeFile(device, held);
  EXPECT_EQ(message(verify(iso)), "verify failed: " + device + " differs from " + iso +
                                      " at byte " + std::to_string(600 * kBlock + 9));
}

TEST_F(MappedCopy, VerifyTellsAnImageThatIsNotTheMaps) {
  // The device holds the image, and both differ from what the map says.
  std::string changed = image;
  changed[2 * kBlock] ^= 1;
  writeFile(iso, changed);
  writeFile(device, changed);
  EXPECT_EQ(message(verify(iso)), "wrong image: " + iso + ": blocks 1-3 differ from the block map");
}

}  // namespace
