// Burn and verify with a block map, through the real binary, on loop devices
// the test attaches, with images made by the real tools: an ext4 file system
// on a sparse file, its map from bmaptool, compressed by xz. Needs root;
// skipped elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "block_map.h"
#include "digest.h"
#include "map_fixture.h"
#include "support.h"

namespace {

using namespace testing_support;

constexpr size_t kImage = 64 * kMiB;
constexpr size_t kDevice = 80 * kMiB;

class BlockMapBurn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root to attach loop devices";
    for (const char* tool : {"/usr/bin/bmaptool", "/usr/sbin/mkfs.ext4", "/usr/bin/xz"}) {
      if (!exists(tool)) GTEST_SKIP() << "needs " << tool << " (scripts/test installs it)";
    }
    // A file system a quarter full of files, on a sparse file: the rest of
    // it is holes, which the map leaves out.
    const std::string tree = dir / "tree";
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    for (unsigned i = 0; i < 6; ++i) {
      writeFile(tree + "/file" + std::to_string(i), pattern((i + 1) * kMiB + 1000 * i, 60 + i));
    }
    writeFile(tree + "/readme.txt", "hello\n");
    Proc trunc = runProcess({"/usr/bin/truncate", "-s", std::to_string(kImage), iso});
    ASSERT_EQ(trunc.status, 0) << trunc.err;
    Proc mkfs = runProcess({"/usr/sbin/mkfs.ext4", "-q", "-F", "-d", tree, iso});
    ASSERT_EQ(mkfs.status, 0) << mkfs.err;
    Proc create = runProcess({"/usr/bin/bmaptool", "create", "-o", bmap, iso});
    ASSERT_EQ(create.status, 0) << create.err;
    image = readFile(iso);
    auto read = helper::readBlockMap(bmap);
    ASSERT_TRUE(read) << read.error().message();
    map = *read;
    ASSERT_LT(map.mappedBytes(), static_cast<int64_t>(kImage / 2));
  }

  TempDir dir{"/var/tmp"};
  std::string iso = dir / "board.img";
  std::string bmap = dir / "board.img.bmap";
  std::string image;
  std::string old = pattern(kDevice, 59);
  helper::BlockMap map;
};

// Read back in the same pass, combined with the other options: the map's
// ranges alone are read back, and what is left is what a burn leaves.
TEST_F(BlockMapBurn, ReadsBackTheMappedRanges) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", kDevice);
  shell("xz -0 -T1 -c \"$IN\" > \"$OUT\"", iso, dir / "board.img.xz");
  helper::Sha256 digest;
  digest.update(image);
  const std::string sha = "--sha256=" + helper::hex(digest.finish());
  writeFile(loop.path(), old);
  Proc p = runHelper({"burn", dir / "board.img.xz", loop.path(), "--verify", sha, "--bmap=" + bmap});
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.status, 0);
  EXPECT_TRUE(p.out.ends_with("PROGRESS:100\nVERIFY:100\n")) << p.out;
  EXPECT_TRUE(readFile(loop.path()) == afterMappedBurn(old, image, map));
}

TEST_F(BlockMapBurn, WritesTheMappedRangesAndTheFileSystemIsWhole) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", kDevice);
  shell("xz -0 -T1 -c \"$IN\" > \"$OUT\"", iso, dir / "board.img.xz");
  for (const std::string& source : {iso, dir / "board.img.xz"}) {
    SCOPED_TRACE(source);
    writeFile(loop.path(), old);
    Proc p = runHelper({"burn", source, loop.path(), "--bmap=" + bmap});
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.status, 0);
    ASSERT_FALSE(p.out.empty());
    EXPECT_TRUE(p.out.ends_with("PROGRESS:100\n"));
    EXPECT_TRUE(readFile(loop.path()) == afterMappedBurn(old, image, map));
    Proc fsck = runProcess({"/usr/sbin/fsck.ext4", "-fn", loop.path()});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;

    Proc check = runHelper({"verify", source, loop.path(), "--bmap=" + bmap});
    EXPECT_EQ(check.err, "");
    EXPECT_TRUE(check.out.ends_with("PROGRESS:100\n")) << check.out;
    EXPECT_EQ(check.status, 0);
  }
}

TEST_F(BlockMapBurn, AnImageThatIsNotTheMapsFailsWithTheRangeAndAZeroFirstMiB) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", kDevice);
  writeFile(loop.path(), old);
  // A byte changed inside the last range that lies past the first MiB.
  const auto& range = map.ranges.back();
  std::string changed = image;
  changed[static_cast<size_t>(map.begin(range))] ^= 1;
  writeFile(iso, changed);
  Proc p = runHelper({"burn", iso, loop.path(), "--bmap=" + bmap});
  EXPECT_EQ(p.err, "wrong image: " + iso + ": blocks " + std::to_string(range.first) + "-" +
                       std::to_string(range.last) + " differ from the block map\n");
  EXPECT_EQ(p.status, 1);
  EXPECT_TRUE(readFile(loop.path()).substr(0, kMiB) == std::string(kMiB, '\0'));
}

TEST_F(BlockMapBurn, AnotherImagesMapIsRefusedBeforeAnyWrite) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", kDevice);
  writeFile(loop.path(), old);
  const std::string other = dir / "other.img";
  writeFile(other, image.substr(0, kImage - kMiB));
  Proc p = runHelper({"burn", other, loop.path(), "--format", "--bmap=" + bmap});
  EXPECT_EQ(p.err, "failed to open bmap: " + bmap + ": it maps an image of " +
                       std::to_string(kImage) + " bytes, not the " +
                       std::to_string(kImage - kMiB) + " of " + other + "\n");
  EXPECT_EQ(p.out, "");
  EXPECT_TRUE(readFile(loop.path()) == old);
}

TEST_F(BlockMapBurn, VerifyLooksAtTheMappedRangesAlone) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", kDevice);
  writeFile(loop.path(), old);
  Proc burn = runHelper({"burn", iso, loop.path(), "--bmap=" + bmap});
  ASSERT_EQ(burn.status, 0) << burn.err;
  std::string held = readFile(loop.path());
  // A hole of the image, past the first MiB: whatever the device holds there.
  size_t hole = kMiB;
  for (const auto& r : map.ranges) {
    if (static_cast<size_t>(map.begin(r)) > hole) break;
    hole = std::max(hole, static_cast<size_t>(map.end(r)));
  }
  ASSERT_LT(hole, kImage);
  held[hole] ^= 1;
  writeFile(loop.path(), held);
  Proc unmapped = runHelper({"verify", iso, loop.path(), "--bmap=" + bmap});
  EXPECT_EQ(unmapped.err, "");
  EXPECT_EQ(unmapped.status, 0);
  // Without the map, every byte counts.
  Proc whole = runHelper({"verify", iso, loop.path()});
  EXPECT_EQ(whole.status, 1);
  const auto& range = map.ranges.back();
  const auto at = static_cast<size_t>(map.begin(range)) + 5;
  held[at] ^= 1;
  writeFile(loop.path(), held);
  Proc mapped = runHelper({"verify", iso, loop.path(), "--bmap=" + bmap});
  EXPECT_EQ(mapped.err, "verify failed: " + loop.path() + " differs from " + iso + " at byte " +
                            std::to_string(at) + "\n");
  EXPECT_EQ(mapped.status, 1);
}

// A map whose ranges, counts and own checksum are all right, but which leaves
// out 64 KiB of a file's data: bmaptool's own map of a copy of the image with
// a hole punched there. A map leaves out holes only, which read as zeros:
// where the image is read whole anyway (hashed for --sha256=, or decoded),
// data there shows the map is another image's. Read at the ranges alone, it
// cannot show, and the burn goes on as before.
TEST_F(BlockMapBurn, AMapThatLeavesOutDataIsRefusedWhereTheImageIsReadWhole) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", kDevice);
  const auto data = std::ranges::find_if(map.ranges, [&](const helper::MappedRange& r) {
    return map.begin(r) >= static_cast<int64_t>(kMiB) && map.end(r) - map.begin(r) >= 4 * 65536;
  });
  ASSERT_NE(data, map.ranges.end());
  const int64_t hole = (map.begin(*data) + 65536) / 65536 * 65536;
  const std::string lying = dir / "lying.img";
  writeFile(lying, image);
  Proc punch = runProcess({"/usr/bin/fallocate", "-p", "-o", std::to_string(hole), "-l", "65536", lying});
  ASSERT_EQ(punch.status, 0) << punch.err;
  const std::string lie = dir / "lying.bmap";
  Proc create = runProcess({"/usr/bin/bmaptool", "create", "-o", lie, lying});
  ASSERT_EQ(create.status, 0) << create.err;
  const auto first = std::ranges::find_if(image.begin() + hole, image.end(), [](char c) { return c != 0; });
  const std::string block = std::to_string((first - image.begin()) / map.blockSize);
  shell("xz -0 -T1 -c \"$IN\" > \"$OUT\"", iso, dir / "board.img.xz");
  helper::Sha256 sha;
  sha.update(image);
  const std::string digest = "--sha256=" + helper::hex(sha.finish());
  struct Row {
    std::string source;
    std::vector<std::string> check;  // the digest, or nothing
    bool refused;
  };
  for (const Row& row : {Row{iso, {digest}, true}, Row{dir / "board.img.xz", {}, true},
                         Row{iso, {}, false}}) {
    for (const std::string command : {"burn", "verify"}) {
      SCOPED_TRACE(row.source + " " + command + (row.check.empty() ? "" : " checked"));
      // verify finds the image on the device, whatever the map says.
      writeFile(loop.path(), command == "burn" ? old : image + old.substr(image.size()));
      std::vector<std::string> args{command, row.source, loop.path(), "--bmap=" + lie};
      args.insert(args.end(), row.check.begin(), row.check.end());
      Proc p = runHelper(args);
      if (!row.refused) {
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(p.status, 0);
        continue;
      }
      EXPECT_EQ(p.err, "wrong image: " + row.source + ": block " + block +
                           " holds data the block map leaves out\n");
      EXPECT_EQ(p.status, 1);
      if (command == "burn") {
        EXPECT_TRUE(readFile(loop.path()).substr(0, kMiB) == std::string(kMiB, '\0'));
      }
    }
  }
}

// Maps that are refused whatever they say, each in one line, the device untouched.
TEST_F(BlockMapBurn, CraftedMapsAreRefusedInOneLineWithTheDeviceUnchanged) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", kDevice);
  writeFile(loop.path(), old);
  const std::string text = readFile(bmap);
  const size_t open = text.find("<BlockMap>");
  ASSERT_NE(open, std::string::npos);
  const std::vector<std::pair<std::string, std::string>> crafted = {
      {"newer", std::string(text).replace(text.find("version=\"2.0\""), 13, "version=\"3.0\"")},
      {"bomb", "<?xml version=\"1.0\"?>\n<!DOCTYPE bmap [<!ENTITY a \"aaaaaaaaaa\">"
               "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>\n"
               "<bmap version=\"2.0\"><ImageSize>&c;</ImageSize></bmap>\n"},
      {"huge", std::string(text).insert(open, std::string(20 << 20, ' '))},
      {"garbage", "not xml at all\n"},
  };
  for (const auto& [name, body] : crafted) {
    SCOPED_TRACE(name);
    const std::string path = dir / (name + ".bmap");
    writeFile(path, body);
    Proc p = runHelper({"burn", iso, loop.path(), "--format", "--bmap=" + path});
    EXPECT_TRUE(p.err.starts_with("failed to open bmap: " + path + ": ")) << p.err;
    EXPECT_EQ(lines(p.err).size(), 1U) << p.err;
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.out, "");
  }
  EXPECT_TRUE(readFile(loop.path()) == old);
}

}  // namespace
