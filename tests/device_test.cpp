// One device, one route, through the binary on loop devices the test attaches:
// format's path rules on the path given, the device's own partitions and no
// other device unmounted, the whole disk locked, and the room that a write
// can really use. Needs root; skipped elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"

namespace {

using namespace testing_support;

// A lock on a device node, held by the test as another tool would hold it.
class HeldLock {
 public:
  HeldLock(const std::string& node, int op) : fd_(::open(node.c_str(), O_RDONLY | O_CLOEXEC)) {
    ok_ = fd_ >= 0 && ::flock(fd_, op | LOCK_NB) == 0;
  }
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

class DeviceRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root to attach loop devices";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    writeFile(iso, pattern(2 * kMiB, 51), 0644);
  }
  TempDir dir;
  std::string iso = dir / "disk.iso";
};

// Under pkexec the rules were checked on the node the path led to, which
// passes them: each of these formatted the loop device.
TEST_F(DeviceRoute, PkexecFormatChecksThePathItWasGiven) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 4 * kMiB);
  const std::string name = loop.path().substr(5);
  ASSERT_EQ(::symlink(loop.path().c_str(), (dir / "link").c_str()), 0);
  const std::string before = readFile(loop.path());
  for (const std::string& path :
       {"/dev/../dev/" + name, "/dev/shm/../" + name, dir / "link"}) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"format", path}, {"burn", iso, path, "--format"}}) {
      Proc p = runHelper(args, {.path = "/usr/sbin:/usr/bin:/sbin:/bin",
                                .env = {"PKEXEC_UID=65534"}});
      EXPECT_EQ(p.err, "invalid device path: " + path + "\n") << args[0];
      EXPECT_EQ(p.status, 1);
    }
  }
  EXPECT_TRUE(readFile(loop.path()) == before) << "the device was written";
}

// loopN0 begins with loopN's name but is another device: it stays mounted.
TEST_F(DeviceRoute, DeviceSharingTheNamePrefixIsLeftMounted) {
  int n = 3;
  auto inUse = [](const std::string& name) {
    return exists("/sys/class/block/" + name + "/loop/backing_file");
  };
  while (n < 10 && (inUse("loop" + std::to_string(n)) || inUse("loop" + std::to_string(n) + "0"))) ++n;
  if (n == 10) GTEST_SKIP() << "no free pair of loop devices loopN and loopN0";
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 4 * kMiB, {.device = "/dev/loop" + std::to_string(n)});
  ATTACH_LOOP_OR_SKIP(sibling, dir / "sibling", 4 * kMiB,
                      {.device = "/dev/loop" + std::to_string(n) + "0"});
  ASSERT_EQ(mountExt4(sibling.path(), dir / "mnt"), "");
  Proc p = runHelper({"format", loop.path()});
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.status, 0);
  EXPECT_TRUE(isMounted(sibling.path())) << sibling.path() << " was unmounted";
  ::umount((dir / "mnt").c_str());
}

// A stable link (/dev/disk/by-id/...) names no entry of the block-device
// directory; the partitions are the device's all the same.
TEST_F(DeviceRoute, RootFormatsAPartitionedDeviceThroughALinkUnderDev) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 16 * kMiB, {.partitioned = true});
  ASSERT_EQ(mountExt4(loop.partition(), dir / "mnt"), "");
  const std::string link = "/dev/quilmora-test-" + std::to_string(::getpid());
  ASSERT_EQ(::symlink(loop.path().c_str(), link.c_str()), 0);
  Proc p = runHelper({"format", link});
  ::unlink(link.c_str());
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.status, 0);
  EXPECT_FALSE(isMounted(loop.partition()));
  EXPECT_EQ(probe(loop.path(), "TYPE"), "vfat");
  ::umount((dir / "mnt").c_str());
}

// Whoever holds the whole disk (udev, a partitioning tool, another helper
// writing the disk) holds its partitions too.
TEST_F(DeviceRoute, LockOnTheWholeDiskKeepsAPartitionBusy) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 16 * kMiB, {.partitioned = true});
  HeldLock held(loop.path(), LOCK_EX);
  ASSERT_TRUE(held.ok());
  Proc p = runHelper({"burn", iso, loop.partition()});
  EXPECT_EQ(p.err, "failed to open device: lock " + loop.partition() +
                       ": device or resource busy\n");
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.status, 1);
}

// verify reads: it waits for a writer's exclusive lock, and then gives up,
// but runs beside a shared one (udev's probes).
TEST_F(DeviceRoute, VerifyWaitsForAWriterButNotForReaders) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 4 * kMiB);
  writeFile(loop.path(), readFile(iso));
  {
    HeldLock writer(loop.path(), LOCK_EX);
    ASSERT_TRUE(writer.ok());
    Proc p = runHelper({"verify", iso, loop.path()});
    EXPECT_EQ(p.err, "failed to open device: lock " + loop.path() +
                         ": device or resource busy\n");
    EXPECT_EQ(p.status, 1);
  }
  HeldLock reader(loop.path(), LOCK_SH);
  ASSERT_TRUE(reader.ok());
  Proc p = runHelper({"verify", iso, loop.path()});
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.out, "PROGRESS:50\nPROGRESS:100\n");
  EXPECT_EQ(p.status, 0);
}

// 4096-byte blocks over a file 2 MiB + 2 KiB long: the last half block can
// be neither read nor written, so an image that needs it does not fit, and
// the device is not formatted for it either.
TEST_F(DeviceRoute, PartialLastBlockIsNoRoom) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 2 * kMiB + 2048, {.extra = {"--sector-size", "4096"}});
  writeFile(iso, pattern(2 * kMiB + 1024, 52), 0644);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"burn", iso, loop.path(), "--format"}, {"burn", iso, loop.path()}}) {
    Proc p = runHelper(args);
    EXPECT_EQ(p.err, "write failed: write " + loop.path() + ": no space left on device\n");
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.status, 1);
  }
  EXPECT_EQ(probe(loop.path(), "TYPE"), "");
}

}  // namespace
