// Cancels through the real binary, each one while the helper is blocked in a
// call that would otherwise wait for ever: an open, a read, a write, a lock,
// a tool. Whatever it waits on, a signal or a closed standard output ends
// the command within a second, with one line and exit status 1, and leaves
// no child behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>

#include "support.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// What the helper is blocked on when the cancel comes.
enum class Scene : std::uint8_t {
  SilentImage,          // the image is a FIFO whose writer sends nothing: a read
  DeviceWithoutReader,  // the device is a FIFO nobody opens: an open
  StalledDevice,        // the device is a FIFO whose reader reads nothing: a write
  HeldLock,             // somebody else holds the loop device's lock: the wait for it
  SleepingMkfs,         // mkfs.vfat runs and takes its time
  StubbornMkfs,         // the same, and it ignores SIGTERM
};

// How the front end cancels: a signal, or closing its end of standard output.
constexpr int kCloseOutput = 0;

struct CancelCase {
  std::string name;
  std::string command;       // burn, format or verify
  bool formatFirst = false;  // burn --format
  Scene scene = Scene::SilentImage;
  int cancel = kCloseOutput;  // a signal, or kCloseOutput
  bool socketOutput = false;  // standard output a socket pair instead of a pipe
  std::string err;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

// The system call `pid` is blocked in, or -1 while it runs.
long syscallOf(pid_t pid) {
  std::string line = readFile("/proc/" + std::to_string(pid) + "/syscall");
  if (line.empty() || line.starts_with("running")) return -1;
  return std::stol(line);
}

class CancelWhileBlocked : public ::testing::TestWithParam<CancelCase> {
 protected:
  void SetUp() override {
    writeFile(iso, pattern(8 * kMiB, 3));
    writeFile(device, "");
  }
  void TearDown() override {
    for (int fd : held) ::close(fd);
    if (tool > 0) ::kill(tool, SIGKILL);
  }

  // Builds the scene; the image and device paths the command gets, and the
  // system call the helper is to be blocked in (-1: the tool has started).
  struct Stage {
    std::string image;
    std::string target;
    long blockedIn = -1;
  };
  Stage stage(Scene scene) {
    switch (scene) {
      case Scene::SilentImage: {
        std::string source = dir / "source";
        EXPECT_EQ(::mkfifo(source.c_str(), 0600), 0);
        // Held open for writing, so that the helper's open returns, and
        // for reading, so that ours does.
        held.push_back(::open(source.c_str(), O_RDWR | O_CLOEXEC));
        return {source, device, SYS_read};
      }
      case Scene::DeviceWithoutReader:
        EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        return {iso, dir / "fifo", SYS_openat};
      case Scene::StalledDevice:
        EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        held.push_back(::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        return {iso, dir / "fifo", SYS_write};
      case Scene::HeldLock: {
        loop.emplace(dir / "backing", 16 * kMiB);
        if (!loop->error().empty()) return {};
        int fd = ::open(loop->path().c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::flock(fd, LOCK_EX), 0);
        held.push_back(fd);
        return {iso, loop->path(), SYS_clock_nanosleep};
      }
      case Scene::SleepingMkfs:
      case Scene::StubbornMkfs:
        tools.set("mkfs.vfat", std::string(scene == Scene::StubbornMkfs ? "trap '' TERM\n" : "") +
                                   tools.noteStart() + "exec sleep 30");
        return {iso, device, -1};
    }
    return {};
  }

  TempDir dir{"/dev/shm"};
  StandInTools tools;
  std::string iso = dir / "disk.iso";
  std::string device = dir / "device";
  std::vector<int> held;
  std::optional<LoopDevice> loop;
  pid_t tool = -1;
};

TEST_P(CancelWhileBlocked, EndsWithinASecondWithOneLine) {
  const CancelCase& c = GetParam();
  Stage s = stage(c.scene);
  if (loop && !loop->error().empty()) GTEST_SKIP() << "needs a loop device: " << loop->error();
  std::vector<std::string> args{c.command};
  if (c.command != "format") args.push_back(s.image);
  args.push_back(s.target);
  if (c.formatFirst) args.emplace_back("--format");

  Child helper(args, {.path = tools.searchPath(), .socketOutput = c.socketOutput});
  if (s.blockedIn >= 0) {
    ASSERT_TRUE(eventually([&] { return syscallOf(helper.pid()) == s.blockedIn; }))
        << "never blocked in system call " << s.blockedIn << "; last "
        << syscallOf(helper.pid());
  } else {
    ASSERT_TRUE(eventually([&] { return exists(tools.started()); }))
        << "mkfs.vfat never started";
    tool = std::stoi(readFile(tools.started()));
  }

  const auto cancelled = std::chrono::steady_clock::now();
  if (c.cancel == kCloseOutput) {
    helper.closeOut();
  } else {
    helper.signal(c.cancel);
  }
  std::optional<Proc> p = helper.waitFor(5s);
  const auto took = std::chrono::steady_clock::now() - cancelled;
  ASSERT_TRUE(p) << "still running 5 s after the cancel";
  EXPECT_EQ(p->err, c.err);
  EXPECT_EQ(p->status, 1);
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms from the cancel to the exit";
  if (tool > 0) {
    EXPECT_FALSE(isRunning(tool)) << "mkfs.vfat outlived the helper";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CancelWhileBlocked,
    ::testing::Values(
        CancelCase{.name = "SilentImageTerminate", .command = "burn", .scene = Scene::SilentImage,
                   .cancel = SIGTERM, .err = "burn cancelled: terminated\n"},
        CancelCase{.name = "SilentImageInterrupt", .command = "burn", .scene = Scene::SilentImage,
                   .cancel = SIGINT, .err = "burn cancelled: interrupt\n"},
        CancelCase{.name = "SilentImageHangupVerify", .command = "verify",
                   .scene = Scene::SilentImage, .cancel = SIGHUP,
                   .err = "verify cancelled: hangup\n"},
        // An image of unknown size prints no lines: no write can fail with
        // EPIPE, and the helper is not between two chunks either.
        CancelCase{.name = "SilentImageClosedPipe", .command = "burn", .scene = Scene::SilentImage,
                   .err = "burn cancelled: standard output closed\n"},
        CancelCase{.name = "SilentImageClosedSocket", .command = "burn",
                   .scene = Scene::SilentImage, .socketOutput = true,
                   .err = "burn cancelled: standard output closed\n"},
        CancelCase{.name = "SilentImageClosedPipeVerify", .command = "verify",
                   .scene = Scene::SilentImage, .err = "verify cancelled: standard output closed\n"},
        CancelCase{.name = "DeviceWithoutReaderTerminate", .command = "burn",
                   .scene = Scene::DeviceWithoutReader, .cancel = SIGTERM,
                   .err = "burn cancelled: terminated\n"},
        CancelCase{.name = "DeviceWithoutReaderClosedPipe", .command = "burn",
                   .scene = Scene::DeviceWithoutReader,
                   .err = "burn cancelled: standard output closed\n"},
        CancelCase{.name = "StalledDeviceTerminate", .command = "burn",
                   .scene = Scene::StalledDevice, .cancel = SIGTERM,
                   .err = "burn cancelled: terminated\n"},
        CancelCase{.name = "StalledDeviceClosedSocket", .command = "burn",
                   .scene = Scene::StalledDevice, .socketOutput = true,
                   .err = "burn cancelled: standard output closed\n"},
        // A cancel, not "busy" once the patience is over.
        CancelCase{.name = "HeldLockTerminate", .command = "burn", .scene = Scene::HeldLock,
                   .cancel = SIGTERM, .err = "burn cancelled: terminated\n"},
        CancelCase{.name = "HeldLockClosedPipeFormat", .command = "format",
                   .scene = Scene::HeldLock, .err = "format cancelled: standard output closed\n"},
        CancelCase{.name = "SleepingMkfsClosedPipe", .command = "format",
                   .scene = Scene::SleepingMkfs,
                   .err = "format cancelled: standard output closed\n"},
        // The front end ran burn: it hears of a cancelled burn, whatever
        // step the burn was at; and the close is noticed while mkfs.vfat
        // runs, not once the copy starts.
        CancelCase{.name = "SleepingMkfsClosedPipeBurnFormat", .command = "burn",
                   .formatFirst = true, .scene = Scene::SleepingMkfs,
                   .err = "burn cancelled: standard output closed\n"},
        CancelCase{.name = "SleepingMkfsTerminateBurnFormat", .command = "burn",
                   .formatFirst = true, .scene = Scene::SleepingMkfs, .cancel = SIGTERM,
                   .err = "burn cancelled: terminated\n"},
        // A tool that ignores the signal it was passed is killed.
        CancelCase{.name = "StubbornMkfsTerminate", .command = "format",
                   .scene = Scene::StubbornMkfs, .cancel = SIGTERM,
                   .err = "format cancelled: terminated\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
