// Several devices from one read (--also=<device>), through the binary, as
// root, on loop devices made here: every device gets the image from one
// read or one decode, a device that fails is dropped and named while the
// others finish, and nothing is touched before every device is checked.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// What `path` holds at `offset`, `n` bytes of it.
std::string bytesOf(const std::string& path, size_t n, off_t offset = 0) {
  std::string out(n, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  const ssize_t got = ::pread(fd, out.data(), n, offset);
  ::close(fd);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

// An image that xz makes small at once: each MiB its own, a lost or repeated
// one shows.
std::string imageOf(size_t mib) {
  std::string out;
  for (size_t i = 0; i < mib; ++i) {
    out += pattern(4096, static_cast<unsigned>(i) + 1);
    out += std::string(kMiB - 4096, static_cast<char>(i));
  }
  return out;
}

std::string sha256Of(const std::string& path) {
  return runProcess({"/usr/bin/sha256sum", path}).out.substr(0, 64);
}

// Three loop devices over files of `dir`, each first filled with bytes of
// its own: a device left untouched shows.
class ThreeDevices : public ::testing::Test {
 protected:
  // Attaches the three, each with bytes of its own at its start, where a
  // burn that was refused, or an image that did not prove itself, must leave
  // them or zeros; false (with a skip) when no loop device can be had.
  bool attach(size_t bytes, const LoopOptions& third = {}) {
    for (size_t i = 0; i < loops_.size(); ++i) {
      const std::string backing = dir / ("disk" + std::to_string(i));
      writeFile(backing, pattern(2 * kMiB, 100 + static_cast<unsigned>(i)));
      loops_[i].emplace(backing, bytes, i == 2 ? third : LoopOptions{});
      if (!loops_[i]->error().empty()) {
        skip_ = loops_[i]->error();
        return false;
      }
    }
    return true;
  }
  std::string dev(size_t i) const { return loops_[i]->path(); }
  // burn or verify of `source` onto the three, `more` after the devices.
  std::vector<std::string> onThree(const std::string& command, const std::string& source,
                                   const std::vector<std::string>& more = {}) const {
    std::vector<std::string> args{command, source, dev(0), "--also=" + dev(1), "--also=" + dev(2)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  TempDir dir{"/dev/shm"};
  std::array<std::optional<LoopDevice>, 3> loops_;
  std::string skip_;
};

#define ATTACH_OR_SKIP(...) \
  if (!attach(__VA_ARGS__)) GTEST_SKIP() << "needs a loop device: " << skip_

// --- Three devices burned, plain and decoded -------------------------------

struct BurnCase {
  const char* name;
  bool xz;
  size_t decoders;  // children the helper starts
  size_t lines;     // progress lines, one a chunk; 0: as the decoder's measure goes
};

class BurnsEvery : public ThreeDevices, public ::testing::WithParamInterface<BurnCase> {};

TEST_P(BurnsEvery, DeviceFromOneReadOrDecode) {
  const BurnCase& c = GetParam();
  // More than the pool holds: the decoder is still at work while the devices are.
  const size_t size = 40 * kMiB;
  ATTACH_OR_SKIP(size);
  const std::string iso = dir / "disk.iso";
  writeFile(iso, imageOf(size / kMiB));
  std::string source = iso;
  if (c.xz) {
    Proc xz = runProcess({"/usr/bin/xz", "-k", "-0", "-T1", iso});
    ASSERT_EQ(xz.status, 0) << xz.err;
    source = iso + ".xz";
  }
  std::set<pid_t> children;
  std::atomic<bool> running{true};
  std::atomic<pid_t> pid{-1};
  std::thread counter([&] {
    while (running) {
      if (pid > 0) {
        // A decoder is a sandboxed child; under AddressSanitizer the leak
        // check at the helper's exit has a child of its own, which is not.
        if (const pid_t child = firstChild(pid); child > 0 && procStatus(child, "Seccomp") == "2") {
          children.insert(child);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  Child helper(onThree("burn", source));
  pid = helper.pid();
  std::vector<std::string> progress;
  for (std::string line; !(line = helper.readLine()).empty();) progress.push_back(line);
  Proc p = helper.wait();
  running = false;
  counter.join();
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.err, "");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), "PROGRESS:100");
  if (c.lines > 0) {
    EXPECT_EQ(progress.size(), c.lines);
  }
  for (size_t i = 1; i < progress.size(); ++i) {
    EXPECT_LT(std::stoi(progress[i - 1].substr(9)), std::stoi(progress[i].substr(9))) << i;
  }
  EXPECT_EQ(children.size(), c.decoders);
  const std::string image = readFile(iso);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(bytesOf(dev(i), size) == image) << dev(i);
}

INSTANTIATE_TEST_SUITE_P(Cli, BurnsEvery,
                         ::testing::Values(BurnCase{"Plain", false, 0, 40}, BurnCase{"Xz", true, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- verify of three: the one that differs named ----------------------------

TEST_F(ThreeDevices, VerifyNamesTheDeviceThatDiffers) {
  ATTACH_OR_SKIP(8 * kMiB);
  const std::string iso = dir / "disk.iso";
  writeFile(iso, pattern(6 * kMiB));
  ASSERT_EQ(runHelper(onThree("burn", iso)).status, 0);
  Proc same = runHelper(onThree("verify", iso));
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(lines(same.out).back(), "PROGRESS:100");

  const int fd = ::open(dev(1).c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "\xff", 1, 5000001), 1);
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
  Proc differs = runHelper(onThree("verify", iso));
  EXPECT_EQ(differs.status, 1);
  EXPECT_EQ(differs.err, "verify failed: " + dev(1) + " differs from " + iso +
                             " at byte 5000001 (verified: " + dev(0) + ", " + dev(2) + ")\n");
}

// --- Refused before anything is written -------------------------------------

enum class Refusal { ReadOnly, Symlink, Partition };

struct RefusalCase {
  const char* name;
  Refusal refusal;
};

class RefusesBeforeWriting : public ThreeDevices,
                             public ::testing::WithParamInterface<RefusalCase> {
 protected:
  void TearDown() override {
    if (!readOnly_.empty()) (void)runProcess({"/usr/sbin/blockdev", "--setrw", readOnly_});
  }
  std::string readOnly_;
};

TEST_P(RefusesBeforeWriting, NamingTheDevices) {
  const RefusalCase& c = GetParam();
  ATTACH_OR_SKIP(4 * kMiB, {.partitioned = c.refusal == Refusal::Partition});
  const std::string iso = dir / "disk.iso";
  writeFile(iso, pattern(2 * kMiB));
  std::vector<std::string> args = onThree("burn", iso, {"--sha256=" + sha256Of(iso)});
  std::string err;
  switch (c.refusal) {
    case Refusal::ReadOnly:
      // The kernel keeps the flag past the detach, for the next test's loop device.
      readOnly_ = dev(1);
      ASSERT_EQ(runProcess({"/usr/sbin/blockdev", "--setro", dev(1)}).status, 0);
      err = "failed to open device: " + dev(1) + " is write-protected";
      break;
    case Refusal::Symlink:
      ASSERT_EQ(::symlink(dev(0).c_str(), (dir / "stick").c_str()), 0);
      args[4] = "--also=" + dir / "stick";
      err = "failed to open device: " + dev(0) + " and " + dir / "stick" + " are the same device";
      break;
    case Refusal::Partition:
      args[3] = "--also=" + loops_[2]->partition();
      err = "failed to open device: " + loops_[2]->partition() + " is a partition of " + dev(2);
      break;
  }
  std::array<std::string, 3> before;
  for (size_t i = 0; i < 3; ++i) before[i] = bytesOf(dev(i), 4 * kMiB);
  Proc p = runHelper(args);
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err, err + "\n");
  EXPECT_EQ(p.out, "");
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(bytesOf(dev(i), 4 * kMiB) == before[i]) << dev(i);
}

INSTANTIATE_TEST_SUITE_P(Cli, RefusesBeforeWriting,
                         ::testing::Values(RefusalCase{"ReadOnly", Refusal::ReadOnly},
                                           RefusalCase{"Symlink", Refusal::Symlink},
                                           RefusalCase{"Partition", Refusal::Partition}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A device that fails half-way, or an image that is not the one ----------

// A loop device over a sparse file on a tmpfs of 3 MiB: its writes past that
// fail, as a stick's that gives out.
class FailingDevice {
 public:
  explicit FailingDevice(const std::string& dir) : mnt_(dir + "/small") {
    ::mkdir(mnt_.c_str(), 0700);
    if (::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=3m") != 0) {
      error_ = "cannot mount a tmpfs";
      return;
    }
    loop_.emplace(mnt_ + "/disk", 48 * kMiB);
    error_ = loop_->error();
  }
  ~FailingDevice() {
    loop_.reset();
    eventually([&] { return ::umount2(mnt_.c_str(), 0) == 0 || errno == EINVAL; });
  }
  FailingDevice(const FailingDevice&) = delete;
  FailingDevice& operator=(const FailingDevice&) = delete;
  const std::string& error() const { return error_; }
  std::string path() const { return loop_ ? loop_->path() : ""; }

 private:
  std::string mnt_;
  std::optional<LoopDevice> loop_;
  std::string error_;
};

struct FaultCase {
  const char* name;
  bool failingSecond;  // the second device gives out past 3 MiB
  bool rightDigest;    // else the burn is checked against another digest
};

class DropsOrRefusesAll : public ThreeDevices, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DropsOrRefusesAll, FirstChunksZeroWhereNotWritten) {
  const FaultCase& c = GetParam();
  ATTACH_OR_SKIP(48 * kMiB);
  FailingDevice failing(dir.path());
  if (!failing.error().empty()) GTEST_SKIP() << failing.error();
  // More than the pool holds: the others go on after the failure is known.
  const std::string iso = dir / "disk.iso";
  writeFile(iso, imageOf(40));
  const std::string other(64, '0');
  std::vector<std::string> args = onThree("burn", iso, {"--sha256=" + (c.rightDigest ? sha256Of(iso) : other)});
  const std::string second = c.failingSecond ? failing.path() : dev(1);
  args[3] = "--also=" + second;
  Proc p = runHelper(args);
  EXPECT_EQ(p.status, 1);
  const std::string image = readFile(iso);
  const std::string zeros(kMiB, '\0');
  if (c.failingSecond) {
    EXPECT_EQ(p.err, "write failed: " + second + ": input/output error (written: " + dev(0) + ", " +
                         dev(2) + ")\n");
    EXPECT_TRUE(bytesOf(dev(0), image.size()) == image);
    EXPECT_TRUE(bytesOf(dev(2), image.size()) == image);
    EXPECT_TRUE(bytesOf(second, kMiB) == zeros);
  } else {
    EXPECT_EQ(p.err, "wrong image: " + iso + ": SHA-256 is " + sha256Of(iso) + ", not " + other + "\n");
    for (const std::string& d : {dev(0), second, dev(2)}) EXPECT_TRUE(bytesOf(d, kMiB) == zeros) << d;
  }
}

INSTANTIATE_TEST_SUITE_P(Cli, DropsOrRefusesAll,
                         ::testing::Values(FaultCase{"WriteFailsHalfWay", true, true},
                                           FaultCase{"WrongDigest", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A cancel half-way stops all three --------------------------------------

TEST_F(ThreeDevices, ClosedOutputStopsEveryDeviceWithinASecond) {
  ATTACH_OR_SKIP(16 * kMiB);
  // The image comes through a FIFO as fast as the test lets it: the burn is
  // half-way for as long as the test likes.
  const std::string fifo = dir / "image";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Child helper(onThree("burn", fifo));
  const int in = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  const std::string half = pattern(4 * kMiB);
  ASSERT_EQ(::write(in, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  // Each device has had the first of it.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(eventually([&] { return bytesOf(dev(i), kMiB) == half.substr(0, kMiB); })) << dev(i);
  }
  const auto cancelled = std::chrono::steady_clock::now();
  helper.closeOut();
  std::optional<Proc> p = helper.waitFor(5s);
  const auto took = std::chrono::steady_clock::now() - cancelled;
  ::close(in);
  ASSERT_TRUE(p) << "still running 5 s after the cancel";
  EXPECT_EQ(p->err, "burn cancelled: standard output closed\n");
  EXPECT_EQ(p->status, 1);
  EXPECT_LT(took, 1s);
}

}  // namespace
