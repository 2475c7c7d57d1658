// The image flushed while it is written: a flush every so many bytes, on a
// thread that starts with the first, and a failed flush kept for the end,
// since the final flush may never hear of it.
#include "flusher.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "backup.h"
#include "faulty_syscalls.h"
#include "target.h"
#include "support.h"

namespace {

using namespace testing_support;

size_t threadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Flusher, FlushesOnlyOnceEnoughIsWritten) {
  TempDir dir;
  FaultySyscalls sys(dir / "x", "", -1);
  auto file = helper::File::create(dir / "x", 0644, sys);
  ASSERT_TRUE(file) << file.error().message();
  const size_t before = threadsOfThisProcess();
  {
    helper::Flusher flusher(*file, 4096);
    flusher.wrote(4095);
    EXPECT_EQ(threadsOfThisProcess(), before);
    flusher.wrote(1);
    EXPECT_EQ(threadsOfThisProcess(), before + 1);
    flusher.finish();
    EXPECT_TRUE(flusher.failure());
  }
  EXPECT_EQ(threadsOfThisProcess(), before);
}

// The kernel tells a write error to the first flush after it alone: the
// flusher's is the one that hears it, and it stands after the stop.
TEST(Flusher, AFailedFlushStandsToTheEnd) {
  TempDir dir;
  FaultySyscalls sys(dir / "x", "", -1);
  sys.onFsync = onCall(1, {-1, EIO});
  auto file = helper::File::create(dir / "x", 0644, sys);
  ASSERT_TRUE(file) << file.error().message();
  helper::Flusher flusher(*file, 4096);
  flusher.wrote(4096);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (flusher.failure() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  flusher.wrote(4096);
  flusher.finish();
  auto failed = flusher.failure();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sync " + dir / "x" + ": input/output error");
  EXPECT_TRUE(file->sync());  // the final flush: nothing to tell
}

// A backup whose flush on the way fails fails too, though its final flush
// would pass, and leaves nothing behind.
TEST(Flusher, ABackupWhoseFlushFailsOnTheWayFails) {
  TempDir dir;
  const std::string device = dir / "card";
  writeFile(device, pattern(20 * kMiB, 5));
  FaultySyscalls sys(dir / "card.img", device, -1);
  const std::thread::id main = std::this_thread::get_id();
  sys.onFsync = [main](int) {
    return std::this_thread::get_id() != main ? std::optional<Fault>{{-1, EIO}} : std::nullopt;
  };
  auto target = helper::findTarget(device, helper::LockMode::Shared);
  ASSERT_TRUE(target) << target.error().message();
  const int progress = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto done = helper::backup(*target, 20 * kMiB, dir / "card.img", std::nullopt, std::nullopt, sys,
                             progress);
  ::close(progress);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "write failed: sync " + dir / "card.img" + ": input/output error");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<std::string>{device});
}

}  // namespace
