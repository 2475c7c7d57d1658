// How a block device's names and partitions are found, on a block-device
// directory of our own making laid out as sysfs lays it out; real devices:
// e2e_test.
#include "target.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>

#include "support.h"

namespace {

using namespace testing_support;

// /sys/devices/... holds each disk's directory, its partitions inside it;
// /sys/class/block links every disk and partition by name.
class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((root / "devices").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root / "block").c_str(), 0755), 0);
    disk("sda", "8:0", {{"sda1", "8:1"}});
    disk("sdb", "8:16", {{"sdb2", "8:18"}, {"sdb1", "8:17"}});
    disk("mmcblk0", "179:0", {{"mmcblk0p1", "179:1"}});
    disk("mmcblk0boot0", "179:8", {});
    disk("loop1", "7:1", {});
    disk("loop10", "7:10", {{"loop10p1", "259:0"}});
  }
  void disk(const std::string& name, const std::string& dev,
            std::vector<std::pair<std::string, std::string>> parts) {
    std::string dir = root / "devices/" + name;
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    writeFile(dir + "/dev", dev + "\n");
    link(name, "../devices/" + name);
    for (const auto& [part, partDev] : parts) {
      ASSERT_EQ(::mkdir((dir + "/" + part).c_str(), 0755), 0);
      writeFile(dir + "/" + part + "/dev", partDev + "\n");
      writeFile(dir + "/" + part + "/partition", "1\n");
      link(part, "../devices/" + name + "/" + part);
    }
  }
  void link(const std::string& name, const std::string& to) {
    ASSERT_EQ(::symlink(to.c_str(), (root / "block/" + name).c_str()), 0);
  }
  std::string names(unsigned maj, unsigned min) {
    auto n = helper::findBlockNames(makedev(maj, min), root / "block");
    if (!n) return n.error().message();
    std::string text = n->name + " on " + n->disk + " (" + std::to_string(major(n->diskDev)) +
                       ":" + std::to_string(minor(n->diskDev)) + ")";
    for (const auto& p : n->partitions) text += " " + p;
    return text;
  }
  TempDir root;
};

TEST_F(FakeSysfs, DiskListsItsOwnPartitionsOnly) {
  EXPECT_EQ(names(8, 16), "sdb on sdb (8:16) sdb1 sdb2");
  // loop10 shares loop1's prefix and mmcblk0boot0 mmcblk0's; neither is theirs.
  EXPECT_EQ(names(7, 1), "loop1 on loop1 (7:1)");
  EXPECT_EQ(names(179, 0), "mmcblk0 on mmcblk0 (179:0) mmcblk0p1");
}

TEST_F(FakeSysfs, PartitionNamesItsDisk) {
  EXPECT_EQ(names(8, 17), "sdb1 on sdb (8:16)");
  EXPECT_EQ(names(259, 0), "loop10p1 on loop10 (7:10)");
}

TEST_F(FakeSysfs, UnlistedDeviceIsAnError) {
  EXPECT_EQ(names(9, 9), "not listed in " + root / "block");
}

// The nodes the tools are given are the kernel's own, however sysfs spells
// a node that lives in a subdirectory of /dev.
TEST(KernelNode, IsSpelledAsTheKernelNamesIt) {
  for (const auto& [name, node] : {std::pair{"sdb1", "/dev/sdb1"},
                                   std::pair{"mmcblk0p1", "/dev/mmcblk0p1"},
                                   std::pair{"cciss!c0d0p1", "/dev/cciss/c0d0p1"}}) {
    EXPECT_EQ(helper::kernelNodeOf(name), node) << name;
  }
}

// What is not a block device is found as what it is, and neither measured nor
// locked.
TEST(FindTarget, KindsOfFile) {
  TempDir shm{"/dev/shm"};
  TempDir disk{"/var/tmp"};
  writeFile(shm / "file", "x");
  writeFile(disk / "file", "x");
  ASSERT_EQ(::mkfifo((disk / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    helper::TargetKind kind;
  };
  for (const auto& c : {Case{shm / "file", helper::TargetKind::InMemoryFile},
                        Case{disk / "file", helper::TargetKind::RegularFile},
                        Case{disk / "fifo", helper::TargetKind::Other},
                        Case{"/dev/null", helper::TargetKind::Other},
                        Case{shm.path(), helper::TargetKind::Directory}}) {
    auto t = helper::findTarget(c.path, helper::LockMode::Exclusive);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->kind(), c.kind) << c.path;
    EXPECT_EQ(t->node(), c.path);
    EXPECT_EQ(t->capacity(), 0) << c.path;
  }
  EXPECT_EQ(message(helper::findTarget(disk / "none", helper::LockMode::Exclusive)),
            "failed to open device: open " + disk / "none" + ": no such file or directory");
}

}  // namespace
