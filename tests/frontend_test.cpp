// The example front end (examples/frontend.py) against the built helper, run
// directly: it must always come to an end, with the outcome the helper's
// exit and message mean, whatever the helper prints and whenever the person
// cancels. Through the real pkexec: tests/pkexec_test.sh.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "support.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// How long any run of the example may take before it counts as hung.
constexpr int kLimitSeconds = 60;

struct FrontendRun {
  Proc proc;
  std::chrono::milliseconds took{};
};

class Frontend : public ::testing::Test {
 protected:
  void SetUp() override {
    Proc gi = runProcess({"/usr/bin/python3", "-c", "from gi.repository import GLib"});
    if (gi.status != 0) GTEST_SKIP() << "needs PyGObject (python3-gi): " << gi.err;
    writeFile(iso, pattern(6 * kMiB, 9));
    writeFile(device, "");
  }

  FrontendRun run(const std::vector<std::string>& args, const ProcOptions& opts = {}) {
    std::vector<std::string> argv{"/usr/bin/timeout", std::to_string(kLimitSeconds),
                                  "/usr/bin/python3", FRONTEND_PY, "--direct", "--helper",
                                  helperPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto start = std::chrono::steady_clock::now();
    FrontendRun r{runProcess(argv, opts)};
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_NE(r.proc.status, 124) << "the front end hung: " << r.proc.out;
    EXPECT_EQ(r.proc.err, "") << "the front end itself failed";
    return r;
  }

  TempDir dir{"/dev/shm"};
  std::string iso = dir / "disk.iso";
  std::string device = dir / "device";
};

TEST_F(Frontend, BurnThenVerifyReportsProgressAndDone) {
  FrontendRun r = run({"burn", iso, device});
  EXPECT_EQ(r.proc.status, 0) << r.proc.out;
  EXPECT_NE(r.proc.out.find("burn: 100%\nburn: done\n"), std::string::npos) << r.proc.out;
  EXPECT_TRUE(r.proc.out.ends_with("verify: 100%\nverify: done\noutcome: done\n")) << r.proc.out;
  EXPECT_EQ(readFile(device), readFile(iso));
}

// Read back in the burn's own pass: two bars, the read-back's proven last.
TEST_F(Frontend, BurnReadBackShowsTwoPhases) {
  FrontendRun r = run({"--read-back", "burn", iso, device});
  EXPECT_EQ(r.proc.status, 0) << r.proc.out;
  EXPECT_LT(r.proc.out.find("verify: "), r.proc.out.find("burn: 100%")) << r.proc.out;
  EXPECT_TRUE(r.proc.out.ends_with("burn: 100%\nverify: 100%\nburn: done\noutcome: done\n"))
      << r.proc.out;
  EXPECT_EQ(readFile(device), readFile(iso));
}

TEST_F(Frontend, VerifyVerdictIsAFailureAboutTheDrive) {
  std::string other = pattern(6 * kMiB, 9);
  other[3 * kMiB + 7] ^= 1;
  writeFile(device, other);
  FrontendRun r = run({"verify", iso, device});
  EXPECT_EQ(r.proc.status, 1);
  EXPECT_NE(r.proc.out.find("outcome: failed\ntell: The drive does not hold the image"),
            std::string::npos)
      << r.proc.out;
  EXPECT_TRUE(r.proc.out.ends_with("message:\nverify failed: " + device + " differs from " +
                                   iso + " at byte " + std::to_string(3 * kMiB + 7) + "\n"))
      << r.proc.out;
}

// The published digest goes to the burn and to its verify; a wrong one is
// the download's fault, told as such, and leaves the drive blank at its start.
TEST_F(Frontend, DigestIsCheckedByTheBurnAndItsVerify) {
  const std::string right = runProcess({"/usr/bin/sha256sum", iso}).out.substr(0, 64);
  FrontendRun good = run({"--sha256", right, "burn", iso, device});
  EXPECT_EQ(good.proc.status, 0) << good.proc.out;
  EXPECT_TRUE(good.proc.out.ends_with("verify: 100%\nverify: done\noutcome: done\n")) << good.proc.out;
  EXPECT_EQ(readFile(device), readFile(iso));

  const std::string wrong(64, 'a');
  FrontendRun bad = run({"--sha256", wrong, "burn", iso, device});
  EXPECT_EQ(bad.proc.status, 1);
  EXPECT_NE(bad.proc.out.find("burn: failed\noutcome: failed\ntell: The image is not the one published"),
            std::string::npos)
      << bad.proc.out;
  EXPECT_TRUE(bad.proc.out.ends_with("message:\nwrong image: " + iso + ": SHA-256 is " + right +
                                     ", not " + wrong + "\n"))
      << bad.proc.out;
  EXPECT_TRUE(readFile(device).substr(0, kMiB) == std::string(kMiB, '\0'));
}

// Several drives from one read: each one's outcome, from the one message
// that names the failed drive and the drives written (/dev/full fails every
// write with "no space left on device").
TEST_F(Frontend, SeveralDrivesEachWithItsOutcome) {
  const std::string second = dir / "second";
  writeFile(second, "");
  FrontendRun good = run({"--also", second, "burn", iso, device});
  EXPECT_EQ(good.proc.status, 0) << good.proc.out;
  EXPECT_TRUE(good.proc.out.ends_with("verify: done\ndevice " + device + ": done\ndevice " +
                                      second + ": done\noutcome: done\n"))
      << good.proc.out;
  EXPECT_EQ(readFile(second), readFile(iso));

  FrontendRun bad = run({"--also", "/dev/full", "--also", second, "burn", iso, device});
  EXPECT_EQ(bad.proc.status, 1);
  EXPECT_NE(bad.proc.out.find("burn: failed\ndevice " + device + ": done\ndevice /dev/full: failed\n"
                              "device " + second + ": done\noutcome: failed\n"),
            std::string::npos)
      << bad.proc.out;
  EXPECT_TRUE(bad.proc.out.ends_with("message:\nwrite failed: /dev/full: no space left on device "
                                     "(written: " + device + ", " + second + ")\n"))
      << bad.proc.out;
}

// A mkfs.vfat that prints more than a pipe holds before it fails: a front
// end that reads standard error only after the exit waits for ever, since
// the helper is blocked writing the message it waits to read.
TEST_F(Frontend, LongMkfsMessageIsReadWholeAndEnds) {
  StandInTools tools;
  tools.set("mkfs.vfat", "head -c 102400 /dev/zero | tr '\\0' x; printf '\\nbad\\n'; exit 1");
  const std::string printed = std::string(102400, 'x') + "\nbad";
  for (const auto& args : {std::vector<std::string>{"format", device},
                           std::vector<std::string>{"burn", iso, device, "--format"}}) {
    FrontendRun r = run(args, {.path = tools.searchPath()});
    EXPECT_EQ(r.proc.status, 1) << args[0];
    EXPECT_NE(r.proc.out.find("outcome: failed\ntell: The drive could not be formatted."),
              std::string::npos)
        << args[0];
    EXPECT_TRUE(r.proc.out.ends_with("message:\nmkfs.vfat failed: " + printed + "\n"))
        << args[0] << ": " << r.proc.out.size() << " bytes";
  }
}

// A device that takes the image at a few MB/s, so that a burn is still
// running when the front end cancels it after its second line.
class SlowFifo {
 public:
  explicit SlowFifo(const std::string& path) : fifo_(path), reader_([this] { drain(); }) {}
  ~SlowFifo() {
    stop_ = true;
    reader_.join();
  }
  SlowFifo(const SlowFifo&) = delete;
  SlowFifo& operator=(const SlowFifo&) = delete;
  size_t received() const { return received_; }

 private:
  void drain() {
    std::array<char, 65536> buf{};
    while (!stop_) {
      pollfd p{fifo_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(fifo_.fd(), buf.data(), buf.size());
      if (n > 0) received_ += static_cast<size_t>(n);
      std::this_thread::sleep_for(20ms);
    }
  }
  FifoDevice fifo_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> received_{0};
  std::thread reader_;
};

struct CancelCase {
  std::string name;
  std::string by;       // close or term
  bool midway;          // after two lines; else while the helper waits on a device that takes nothing
  std::string reason;   // what the helper's cancel line ends with
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class FrontendCancel : public Frontend, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(FrontendCancel, EndsCancelledEveryTime) {
  const CancelCase& c = GetParam();
  // A few times over: a cancel races the helper's own progress.
  for (int round = 0; round < 3; ++round) {
    const std::string fifo = dir / ("fifo" + std::to_string(round));
    std::optional<SlowFifo> slow;
    std::optional<FifoDevice> stalled;
    std::vector<std::string> args{"--cancel-by", c.by};
    if (c.midway) {
      slow.emplace(fifo);
      args.insert(args.end(), {"--cancel-after", "2"});
    } else {
      stalled.emplace(fifo);
      ASSERT_GE(stalled->fd(), 0);
      args.insert(args.end(), {"--cancel-after-seconds", "0.5"});
    }
    args.insert(args.end(), {"burn", iso, fifo});
    FrontendRun r = run(args);
    EXPECT_EQ(r.proc.status, 2) << r.proc.out;
    EXPECT_TRUE(r.proc.out.ends_with("burn: cancelled\noutcome: cancelled\ntell: Cancelled.\n"
                                     "message:\nburn cancelled: " + c.reason + "\n"))
        << r.proc.out;
    EXPECT_EQ(r.proc.out.find("verify"), std::string::npos) << "a cancelled burn is not verified";
    EXPECT_LT(r.took, 20s);
    EXPECT_NE(r.proc.out.find("burn: cancelling\n"), std::string::npos) << r.proc.out;
    if (c.midway) {
      EXPECT_LT(slow->received(), 6 * kMiB) << "the burn had ended before the cancel";
    }
  }
}

// The front-end page shows the heart of the example as it is, not a copy that
// drifts.
TEST(FrontendReadme, ShowsTheExampleAsItIs) {
  const std::string page = readFile(std::string(SOURCE_DIR) + "/docs/frontend.md");
  const std::string example = readFile(FRONTEND_PY);
  const auto start = page.find("```python\n");
  ASSERT_NE(start, std::string::npos) << "docs/frontend.md shows no Python";
  const auto body = start + 10;
  const std::string shown = page.substr(body, page.find("```", body) - body);
  EXPECT_NE(shown.find("class HelperRun:"), std::string::npos);
  EXPECT_NE(example.find(shown), std::string::npos)
      << "docs/frontend.md's Python is not a part of examples/frontend.py as it stands";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrontendCancel,
    ::testing::Values(CancelCase{"ClosedPipeMidway", "close", true, "standard output closed"},
                      CancelCase{"SignalMidway", "term", true, "terminated"},
                      CancelCase{"ClosedPipeWhileStalled", "close", false, "standard output closed"},
                      CancelCase{"SignalWhileStalled", "term", false, "terminated"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
