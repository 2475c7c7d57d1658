// The installed tools on loop devices the test attaches: what a user's stick
// goes through. Needs root; skipped elsewhere.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support.h"

namespace {

using namespace testing_support;

constexpr uint64_t MiB = 1024 * 1024;

bool isMounted(const std::string& device) {
  std::ifstream mounts("/proc/self/mounts");
  for (std::string source, rest; mounts >> source && std::getline(mounts, rest);) {
    if (source == device) return true;
  }
  return false;
}

// The formatter unmounts every device whose name begins with ours (loop1
// takes loop10 with it). On a machine where such a device is mounted by
// someone else, the test would unmount it: refuse to run there.
std::string othersAtRisk(const std::string& device) {
  std::string name = device.substr(5);
  Proc ls = runProcess({"/bin/ls", "/sys/class/block"});
  std::istringstream entries(ls.out);
  for (std::string e; entries >> e;) {
    if (e != name && e.starts_with(name) && isMounted("/dev/" + e)) return "/dev/" + e;
  }
  return "";
}

std::string probe(const std::string& device, const std::string& tag) {
  Proc p = runProcess({"/usr/sbin/blkid", "-p", "-o", "value", "-s", tag, device});
  return p.out.substr(0, p.out.find('\n'));
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root to attach loop devices";
  }
  TempDir dir;
};

TEST_F(EndToEnd, MountedExt4BecomesFat32) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 64 * MiB);
  if (auto other = othersAtRisk(loop.path()); !other.empty()) {
    GTEST_SKIP() << other << " is mounted and shares the prefix of " << loop.path();
  }
  ASSERT_EQ(runProcess({"/usr/sbin/mkfs.ext4", "-q", loop.path()}).status, 0);
  std::string mnt = dir / "mnt";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  ASSERT_EQ(::mount(loop.path().c_str(), mnt.c_str(), "ext4", 0, nullptr), 0);
  ASSERT_TRUE(isMounted(loop.path()));

  Proc p = runHelper({"format", loop.path()});
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.status, 0);
  EXPECT_FALSE(isMounted(loop.path()));
  EXPECT_EQ(probe(loop.path(), "TYPE"), "vfat");
  EXPECT_EQ(probe(loop.path(), "VERSION"), "FAT32");
  Proc fsck = runProcess({"/usr/sbin/fsck.fat", "-n", loop.path()});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
}

TEST_F(EndToEnd, IsoBurnedAfterFormatReadsBackByteForByte) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 16 * MiB);
  if (auto other = othersAtRisk(loop.path()); !other.empty()) {
    GTEST_SKIP() << other << " is mounted and shares the prefix of " << loop.path();
  }
  std::string tree = dir / "tree";
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  writeFile(tree + "/payload.bin", pattern(5 * MiB / 2, 3));
  writeFile(tree + "/readme.txt", "hello\n");
  std::string iso = dir / "disk.iso";
  Proc mk = runProcess({"/usr/bin/xorriso", "-as", "mkisofs", "-quiet", "-V", "QH_TEST", "-o",
                        iso, tree});
  ASSERT_EQ(mk.status, 0) << mk.err;

  Proc p = runHelper({"burn", iso, loop.path(), "--format"});
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.status, 0);
  EXPECT_TRUE(p.out.starts_with("PROGRESS:")) << p.out;
  EXPECT_TRUE(p.out.ends_with("PROGRESS:100\n")) << p.out;

  std::string image = readFile(iso);
  std::string onDevice = readFile(loop.path());
  ASSERT_EQ(onDevice.size(), 16 * MiB);
  EXPECT_TRUE(onDevice.substr(0, image.size()) == image);
  EXPECT_EQ(probe(loop.path(), "LABEL"), "QH_TEST");
}

TEST_F(EndToEnd, DeviceSmallerThanImageFillsUp) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 2 * MiB);
  std::string iso = dir / "disk.iso";
  std::string image = pattern(3 * MiB, 5);
  writeFile(iso, image);
  Proc p = runHelper({"burn", iso, loop.path()});
  EXPECT_EQ(p.err, "write failed: write " + loop.path() + ": no space left on device\n");
  EXPECT_EQ(p.out, "PROGRESS:33\nPROGRESS:66\n");
  EXPECT_EQ(p.status, 1);
  EXPECT_TRUE(readFile(loop.path()) == image.substr(0, 2 * MiB));
}

TEST_F(EndToEnd, BlockDeviceAsImageReportsRealPercentages) {
  ATTACH_LOOP_OR_SKIP(source, dir / "source", 4 * MiB);
  std::string image = pattern(4 * MiB, 6);
  writeFile(dir / "target", "");
  {
    std::ofstream s(source.path(), std::ios::binary);
    s.write(image.data(), static_cast<std::streamsize>(image.size()));
  }
  Proc p = runHelper({"burn", source.path(), dir / "target"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "PROGRESS:25\nPROGRESS:50\nPROGRESS:75\nPROGRESS:100\n");
  EXPECT_TRUE(readFile(dir / "target") == image);
}

}  // namespace
