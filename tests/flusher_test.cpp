// The image flushed while it is written: a flush every so many bytes, on a
// thread that starts with the first, a writer held back while the disk
// lags, and a failed flush kept for the end, since the final flush may
// never hear of it.
#include "flusher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "cancel.h"
#include "support.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Flushes that fail while `failing`, and wait while `held`. Touched by the
// flusher's thread and the test's: atomics alone.
class Flushes : public helper::Syscalls {
 public:
  std::atomic<bool> failing{false};
  std::atomic<bool> held{false};
  std::atomic<int> made{0};
  int fsync(int fd) override {
    while (held) std::this_thread::sleep_for(1ms);
    ++made;
    if (failing) {
      errno = EIO;
      return -1;
    }
    return helper::Syscalls::fsync(fd);
  }
};

class FlusherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = helper::File::create(dir / "x", 0644, sys);
    ASSERT_TRUE(made) << made.error().message();
    file = std::make_unique<helper::File>(std::move(*made));
  }
  TempDir dir;
  Flushes sys;
  std::unique_ptr<helper::File> file;
};

TEST_F(FlusherTest, FlushesOnlyOnceEnoughIsWritten) {
  // A thread another test left may still be on its way out.
  size_t before = 0;
  ASSERT_TRUE(eventually([&] { return (before = threadsOfThisProcess()) == 1; })) << before;
  {
    helper::Flusher flusher(*file, 4096);
    flusher.wrote(4095);
    EXPECT_EQ(threadsOfThisProcess(), before);
    flusher.wrote(1);
    EXPECT_EQ(threadsOfThisProcess(), before + 1);
    flusher.finish();
    EXPECT_EQ(sys.made, 1);
    EXPECT_TRUE(flusher.failure());
  }
  EXPECT_TRUE(eventually([&] { return threadsOfThisProcess() == before; }));
}

// The kernel tells a write error to the first flush after it alone: the
// flusher's is the one that hears it, and it stands after the stop.
TEST_F(FlusherTest, AFailedFlushStandsToTheEnd) {
  sys.failing = true;
  helper::Flusher flusher(*file, 4096);
  flusher.wrote(4096);
  ASSERT_TRUE(eventually([&] { return !flusher.failure(); }));
  sys.failing = false;
  flusher.wrote(4096);
  flusher.finish();
  auto failed = flusher.failure();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sync " + dir / "x" + ": input/output error");
  EXPECT_TRUE(file->sync());  // the final flush: nothing to tell
}

// With one flush under way and the next asked for, the writer waits for
// the disk, until that flush begins; a cancel ends the wait at once.
TEST_F(FlusherTest, TheWriterWaitsForTheDiskUnlessCancelled) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "waits");
    sys.held = true;
    helper::Flusher flusher(*file, 4096);
    flusher.wrote(4096);  // under way, held
    flusher.wrote(4096);  // asked for
    auto third = std::async(std::launch::async, [&] { flusher.wrote(4096); });
    if (cancel) {
      helper::noteOutputClosed();
      EXPECT_EQ(third.wait_for(5s), std::future_status::ready);
    } else {
      EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
    }
    sys.held = false;
    third.get();
    flusher.finish();
    helper::clearCancelSignal();
  }
}

}  // namespace
