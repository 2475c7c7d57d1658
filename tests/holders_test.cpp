// What holds a busy device, read from a /proc and a block-device directory of
// our own making; the real kernel's holders (mounts, swap, dm-linear, a
// process): e2e_test.
#include "holders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "support.h"

namespace {

using namespace testing_support;

struct HolderCase {
  std::string name;
  std::string mountinfo;
  std::vector<std::pair<std::string, std::string>> holders;  // device, holder
  std::string expected;
  bool partition = false;  // the device asked about is loop7p1, not loop7
};

// loop7 (7:7) with its partition loop7p1 (259:3); loop70 (7:70) is another
// device whose name only starts like it.
class FakeKernel : public ::testing::TestWithParam<HolderCase> {
 protected:
  void SetUp() override {
    for (const auto& d : {"proc", "proc/self", "block", "block/loop7", "block/loop7p1",
                          "block/loop70", "block/dm-2", "block/dm-2/dm"}) {
      ASSERT_EQ(::mkdir((root / d).c_str(), 0755), 0) << d;
    }
    writeFile(root / "block/loop7/dev", "7:7\n");
    writeFile(root / "block/loop7p1/dev", "259:3\n");
    writeFile(root / "block/loop70/dev", "7:70\n");
    writeFile(root / "block/dm-2/dm/name", "qh\ttest\n");
    writeFile(root / "proc/swaps", "Filename\tType\tSize\tUsed\tPriority\n");
  }
  TempDir root;
};

TEST_P(FakeKernel, NamesWhatHoldsTheDevice) {
  const HolderCase& c = GetParam();
  writeFile(root / "proc/self/mountinfo", c.mountinfo);
  for (const auto& [device, holder] : c.holders) {
    std::string dir = root / "block/" + device + "/holders";
    ::mkdir(dir.c_str(), 0755);
    ASSERT_EQ(::mkdir((dir + "/" + holder).c_str(), 0755), 0);
  }
  const helper::BlockNames names =
      c.partition ? helper::BlockNames{.name = "loop7p1", .dev = makedev(259, 3), .disk = "loop7",
                                       .diskDev = makedev(7, 7), .partitions = {}}
                  : helper::BlockNames{.name = "loop7", .dev = makedev(7, 7), .disk = "loop7",
                                       .diskDev = makedev(7, 7), .partitions = {"loop7p1"}};
  EXPECT_EQ(helper::describeHolders(names, {.blockDir = root / "block", .proc = root / "proc"}),
            c.expected);
}

const std::string kRoot = "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, FakeKernel,
    ::testing::Values(
        HolderCase{"Nothing", kRoot + "40 22 7:70 / /mnt/other rw - ext4 /dev/loop70 rw\n", {}, ""},
        // The kernel escapes a space, tab, line feed and backslash; the line
        // feed must not break our line, the rest is shown as it is.
        HolderCase{"PartitionMounted",
                   kRoot + "41 22 259:3 / /media/user/MY\\040STICK\\012x\\134 rw - vfat /dev/loop7p1 rw\n",
                   {},
                   "/dev/loop7p1 is mounted on /media/user/MY STICK\\nx\\"},
        // A bind mount lists the device again: its first mount point is enough.
        HolderCase{"DeviceMountedTwice",
                   kRoot + "42 22 7:7 / /mnt/a rw - ext4 /dev/loop7 rw\n"
                           "43 22 7:7 /sub /mnt/b rw - ext4 /dev/loop7 rw\n",
                   {},
                   "/dev/loop7 is mounted on /mnt/a"},
        HolderCase{"DeviceMapperAndRaid",
                   kRoot,
                   {{"loop7", "dm-2"}, {"loop7p1", "md127"}},
                   "/dev/loop7 is held by /dev/mapper/qh\\x09test, /dev/loop7p1 is held by /dev/md127"},
        HolderCase{"MountedAndHeld",
                   kRoot + "44 22 259:3 / /mnt/p rw - ext4 /dev/loop7p1 rw\n",
                   {{"loop7", "dm-2"}},
                   "/dev/loop7p1 is mounted on /mnt/p, /dev/loop7 is held by /dev/mapper/qh\\x09test"},
        // Asked about the partition, what holds its disk is named as the disk.
        HolderCase{"PartitionsDiskMounted", kRoot + "45 22 7:7 / /mnt/d rw - ext4 /dev/loop7 rw\n", {},
                   "/dev/loop7 is mounted on /mnt/d", true},
        HolderCase{"PartitionsDiskHeld", kRoot, {{"loop7", "dm-2"}},
                   "/dev/loop7 is held by /dev/mapper/qh\\x09test", true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
