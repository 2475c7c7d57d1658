// Cancels in the test process: how a closed standard output is told, and
// how a pending cancel makes a blocking call give way.
#include "cancel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>

#include "faulty_syscalls.h"
#include "support.h"

namespace {

using namespace testing_support;

// Two connected ends: a pipe (read end, write end) or a socket pair.
std::array<int, 2> connected(bool socket) {
  std::array<int, 2> ends{-1, -1};
  int rc = socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data())
                  : ::pipe2(ends.data(), O_CLOEXEC);
  EXPECT_EQ(rc, 0);
  return ends;
}

// Forgets whatever cancel a test recorded, however it ends.
class Cancels : public ::testing::Test {
 protected:
  void TearDown() override { helper::clearCancelSignal(); }
};

class ClosedOutput : public Cancels, public ::testing::WithParamInterface<bool> {};

// A pipe without a reader polls as POLLERR, a socket whose peer is gone as
// POLLHUP: both are a front end that closed its end.
TEST_P(ClosedOutput, StopsTheNextChunkAndIsRecorded) {
  auto ends = connected(GetParam());
  EXPECT_TRUE(helper::keepGoing(ends[1]));
  ::close(ends[0]);
  auto go = helper::keepGoing(ends[1]);
  ::close(ends[1]);
  EXPECT_EQ(message(go), "standard output closed");
  EXPECT_TRUE(helper::cancelPending());
}

INSTANTIATE_TEST_SUITE_P(Output, ClosedOutput, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Socket" : "Pipe"; });

// The watch notices the close while we are blocked elsewhere, in a read of a
// pipe nobody writes to, and its tick breaks that read off for good.
TEST_F(Cancels, WatchBreaksOffABlockedCallWhenOutputCloses) {
  auto output = connected(true);
  auto silent = connected(false);
  auto watch = helper::watchOutput(output[1], std::chrono::milliseconds(20));
  ASSERT_TRUE(watch) << watch.error().message();
  ::close(output[0]);
  auto source = helper::File::adopt(helper::Fd(silent[0], helper::realSyscalls()), "silent");
  std::array<char, 16> buf{};
  auto n = source.read(buf);
  ::close(silent[1]);
  ::close(output[1]);
  EXPECT_EQ(message(n), "read silent: interrupted system call");
  auto why = helper::checkCancel();
  EXPECT_EQ(message(why), "standard output closed");
}

// Without a cancel, a call a signal broke off is made again; with one, it
// fails, even if each new try would be broken off as well.
TEST_F(Cancels, InterruptedCallIsMadeAgainUntilACancel) {
  TempDir dir;
  writeFile(dir / "file", "data");
  FaultySyscalls sys(dir / "file", dir / "device", -1);
  int tries = 0;
  sys.onRead = [&](int nth) {
    tries = nth;
    if (nth == 3) helper::noteOutputClosed();
    return std::optional<Fault>{{-1, EINTR}};
  };
  auto file = helper::File::open(dir / "file", O_RDONLY, sys);
  ASSERT_TRUE(file);
  std::array<char, 16> buf{};
  auto n = file->read(buf);
  EXPECT_EQ(message(n), "read " + dir / "file" + ": interrupted system call");
  EXPECT_EQ(tries, 3);
}

}  // namespace
