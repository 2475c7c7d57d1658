// backup() itself, with its flushes and its file system forced to fail or
// to lack what it asks for: what the binary's tests cannot make a disk do.
#include "backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

#include "support.h"
#include "target.h"

namespace {

using namespace testing_support;

// Flushes made on any thread but the test's fail while `failOthers`; holes
// cannot be punched while `noHoles`. Touched from two threads: atomics alone.
class Disk : public helper::Syscalls {
 public:
  explicit Disk(std::thread::id main) : main_(main) {}
  std::atomic<bool> failOthers{false};
  std::atomic<bool> noHoles{false};
  int fsync(int fd) override {
    if (failOthers && std::this_thread::get_id() != main_) {
      errno = EIO;
      return -1;
    }
    return helper::Syscalls::fsync(fd);
  }
  int fallocate(int fd, int mode, int64_t offset, int64_t len) override {
    if (noHoles && (mode & FALLOC_FL_PUNCH_HOLE) != 0) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return helper::Syscalls::fallocate(fd, mode, offset, len);
  }

 private:
  std::thread::id main_;
};

class BackupTest : public ::testing::Test {
 protected:
  // A 20 MiB drive (a regular file stands for it): data, then zeros.
  void SetUp() override {
    std::string bytes = pattern(4 * kMiB, 5);
    bytes.resize(20 * kMiB, '\0');
    writeFile(device, bytes);
  }
  helper::Outcome backup() {
    auto target = helper::findTarget(device, helper::LockMode::Shared);
    if (!target) return std::unexpected(target.error());
    const int progress = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto done = helper::backup(*target, 20 * kMiB, image, std::nullopt, std::nullopt, disk, progress);
    ::close(progress);
    return done;
  }
  [[nodiscard]] std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path());
    std::ranges::sort(names);
    return names;
  }
  TempDir dir;
  const std::string device = dir / "card";
  const std::string image = dir / "card.img";
  Disk disk{std::this_thread::get_id()};
};

// A flush on the way that fails fails the backup, though the final flush
// would pass, and leaves nothing behind.
TEST_F(BackupTest, AFlushThatFailsOnTheWayFailsIt) {
  writeFile(device, pattern(20 * kMiB, 5));  // data all through: flushes on the way
  disk.failOthers = true;
  auto done = backup();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "write failed: sync " + image + ": input/output error");
  EXPECT_EQ(listing(), std::vector<std::string>{device});
}

// Where the file system cannot keep holes (FAT, exFAT), zeros are written
// as they come: left to the kernel, a gap is filled in one call that a
// cancel cannot break off.
TEST_F(BackupTest, ZerosAreWrittenWhereHolesCannotBeKept) {
  for (const bool holes : {true, false}) {
    SCOPED_TRACE(holes ? "holes" : "no holes");
    disk.noHoles = !holes;
    ASSERT_TRUE(backup());
    EXPECT_TRUE(readFile(image) == readFile(device));
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    const int64_t allocated = st.st_blocks * 512;
    if (holes) {
      EXPECT_LT(allocated, 6 * static_cast<int64_t>(kMiB));
    } else {
      EXPECT_GE(allocated, 20 * static_cast<int64_t>(kMiB));
    }
    std::filesystem::remove(image);
    std::filesystem::remove(image + ".sha256");
  }
}

}  // namespace
