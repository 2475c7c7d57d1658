// The command line through the real binary: what a front end sees on each
// stream and in the exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <functional>
#include <thread>

#include "support.h"

namespace {

using namespace testing_support;

const std::string kUsage = "usage: quilmora-helper <burn|format|verify> [args...]\n";
const std::string kBurnUsage = "usage: quilmora-helper burn <iso> <device> [--format]\n";
const std::string kFormatUsage = "usage: quilmora-helper format <device>\n";
const std::string kVerifyUsage = "usage: quilmora-helper verify <iso> <device>\n";
const std::string kDigest = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";

struct RefusedCase {
  std::vector<std::string> args;
  std::string err;
  friend void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << "helper";
    for (const auto& a : c.args) *os << " '" << a << "'";
  }
};

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, PrintsOneLineAndExitsOne) {
  TempDir cwd;  // relative paths such as disk.iso resolve here, where nothing exists
  Proc p = runHelper(GetParam().args, {.cwd = cwd.path()});
  EXPECT_EQ(p.err, GetParam().err);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Refused,
    ::testing::Values(
        RefusedCase{{}, kUsage}, RefusedCase{{"burn"}, kBurnUsage},
        RefusedCase{{"burn", "disk.iso"}, kBurnUsage}, RefusedCase{{"format"}, kFormatUsage},
        RefusedCase{{"verify"}, kVerifyUsage}, RefusedCase{{"verify", "disk.iso"}, kVerifyUsage},
        RefusedCase{{"Burn"}, "unknown command: Burn\n"},
        RefusedCase{{"BURN", "a", "b"}, "unknown command: BURN\n"},
        RefusedCase{{"--help"}, "unknown command: --help\n"},
        RefusedCase{{""}, "unknown command: \n"},
        // A word full of conversions must come out as typed, not be formatted.
        RefusedCase{{"%s%d%n%%"}, "unknown command: %s%d%n%%\n"},
        // The option is only an option in fifth place; here it is the image.
        RefusedCase{{"burn", "--format", "disk.iso", "/dev/sdb"},
                    "failed to open iso: open --format: no such file or directory\n"},
        // Today's forms keep their meaning: a second --format, or one with a
        // value, is a word like any other after the fifth, and ignored; the
        // command goes on to the image.
        RefusedCase{{"burn", "disk.iso", "/dev/sdb", "--format", "--format"},
                    "failed to open iso: open disk.iso: no such file or directory\n"},
        RefusedCase{{"burn", "disk.iso", "/dev/sdb", "--format=yes"},
                    "failed to open iso: open disk.iso: no such file or directory\n"},
        RefusedCase{{"format", "sdb"}, "invalid device path: sdb\n"},
        RefusedCase{{"format", "/dev/", "extra"}, "invalid device path: /dev/\n"},
        RefusedCase{{"burn", "/dev/null", "/dev/", "--format"}, "invalid device path: /dev/\n"},
        RefusedCase{{"burn", "100%.iso", "/dev/null"},
                    "failed to open iso: open 100%.iso: no such file or directory\n"},
        // A check asked for is never dropped: a malformed one is refused
        // before the image is even opened.
        RefusedCase{{"burn", "disk.iso", "/dev/null", "--sha256=" + kDigest.substr(1)},
                    "usage: --sha256= takes 64 hex digits, not --sha256=" + kDigest.substr(1) + "\n"},
        RefusedCase{{"verify", "disk.iso", "/dev/null", "--sha256=" + kDigest.substr(1) + "g"},
                    "usage: --sha256= takes 64 hex digits, not --sha256=" + kDigest.substr(1) + "g\n"},
        RefusedCase{{"burn", "disk.iso", "/dev/null", "--format", "--sha256=" + kDigest,
                     "--sha256=" + kDigest},
                    "usage: --sha256= given twice\n"},
        RefusedCase{{"burn", "disk.iso", "/dev/null", "--sha256=" + kDigest, "--format"},
                    "usage: --format must come before --sha256=\n"},
        // So is an option's name in another letter case.
        RefusedCase{{"burn", "disk.iso", "/dev/null", "--SHA256=" + kDigest},
                    "usage: --sha256= is written in lower case, not --SHA256=" + kDigest + "\n"},
        RefusedCase{{"verify", "disk.iso", "/dev/null", "--Bmap=disk.bmap"},
                    "usage: --bmap= is written in lower case, not --Bmap=disk.bmap\n"},
        // A well-formed one is read, and the command goes on to the image.
        RefusedCase{{"verify", "disk.iso", "/dev/null", "--sha256=" + kDigest},
                    "failed to open iso: open disk.iso: no such file or directory\n"}));

// Text a caller supplied (a path, an argument, an environment value) goes
// into a message with its control bytes written out: a line feed as "\n",
// any other as "\xHH". The front end reads one line, whatever was typed.
struct OneLineCase {
  std::string name;
  std::vector<std::string> args;  // "{dir}" stands for the test's directory
  std::string err;
  std::vector<std::string> env = {};
  std::string pathDir = {};  // a directory made under {dir} and put first on PATH
  friend void PrintTo(const OneLineCase& c, std::ostream* os) { *os << c.name; }
};

class OneLine : public ::testing::TestWithParam<OneLineCase> {
 protected:
  void SetUp() override {
    std::string image = pattern(3 * kMiB / 2, 5);
    writeFile(dir / "disk\n.iso", image);
    std::string changed = image;
    changed[1060921] = static_cast<char>(~changed[1060921]);
    writeFile(dir / "dev\rice", changed);
    writeFile(dir / "short\x1b", image.substr(0, kMiB + 100));
    writeFile(dir / "device", "");
  }
  std::string expand(std::string text) const {
    for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.path());
    return text;
  }

  TempDir dir{"/dev/shm"};
  StandInTools tools;
};

TEST_P(OneLine, ControlBytesAreWrittenOut) {
  const OneLineCase& c = GetParam();
  if (!c.env.empty() && !isRoot()) GTEST_SKIP() << "PKEXEC_UID is only read by a root helper";
  std::vector<std::string> args;
  for (const auto& a : c.args) args.push_back(expand(a));
  std::string path = tools.searchPath();
  if (!c.pathDir.empty()) {
    ASSERT_EQ(::mkdir((dir / c.pathDir).c_str(), 0755), 0);
    writeScript(dir / c.pathDir, "mkfs.vfat", "exit 0");
    path = c.pathDir + ":" + path;
  }
  Proc p = runHelper(args, {.path = path, .cwd = dir.path(), .env = c.env});
  EXPECT_EQ(p.err, expand(c.err));
  EXPECT_EQ(p.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, OneLine,
    ::testing::Values(
        OneLineCase{"Image", {"burn", "{dir}/a\nb", "/dev/null"},
                    "failed to open iso: open {dir}/a\\nb: no such file or directory\n"},
        OneLineCase{"Device", {"burn", "{dir}/disk\n.iso", "{dir}/x\ty"},
                    "failed to open device: open {dir}/x\\x09y: no such file or directory\n"},
        OneLineCase{"Command", {"bu\nrn"}, "unknown command: bu\\nrn\n"},
        OneLineCase{"DevicePath", {"format", "sd\x7f\n"}, "invalid device path: sd\\x7f\\n\n"},
        OneLineCase{"PkexecUid", {"verify", "a", "b"}, "invalid PKEXEC_UID: 1000\\n\n",
                    {"PKEXEC_UID=1000\n"}},
        OneLineCase{"VerifyDiffers", {"verify", "{dir}/disk\n.iso", "{dir}/dev\rice"},
                    "verify failed: {dir}/dev\\x0dice differs from {dir}/disk\\n.iso at byte "
                    "1060921\n"},
        OneLineCase{"VerifyEnds", {"verify", "{dir}/disk\n.iso", "{dir}/short\x1b"},
                    "verify failed: {dir}/short\\x1b ends at byte 1048676, before the end of "
                    "{dir}/disk\\n.iso\n"},
        // A relative search path entry is refused, and named.
        OneLineCase{"SearchPathEntry", {"format", "{dir}/device"},
                    "mkfs.vfat failed: mkfs.vfat: found through the relative search path entry "
                    "\"bin\\nhere\"; refusing to run it\n",
                    {}, "bin\nhere"}),
    [](const auto& info) { return info.param.name; });

// Where mkfs.vfat says nothing, or never ran, the message still says why.
struct SilentMkfsCase {
  std::string name;
  std::string script;  // mkfs.vfat's body; none on the search path if empty
  int descriptors;     // a limit on open descriptors, or 0
  std::string err;
  friend void PrintTo(const SilentMkfsCase& c, std::ostream* os) { *os << c.name; }
};

class SilentMkfs : public ::testing::TestWithParam<SilentMkfsCase> {};

TEST_P(SilentMkfs, FailureGivesTheReason) {
  TempDir dir{"/dev/shm"};
  StandInTools tools;
  writeFile(dir / "device", "");
  if (GetParam().script.empty()) {
    tools.remove("mkfs.vfat");
  } else {
    tools.set("mkfs.vfat", GetParam().script);
  }
  std::string limit = "ulimit -n " + std::to_string(GetParam().descriptors) + "; ";
  Proc p = runProcess({"/bin/sh", "-c",
                       (GetParam().descriptors > 0 ? limit : "") + "exec \"$0\" format \"$1\"",
                       helperPath(), dir / "device"},
                      {.path = tools.path()});
  EXPECT_EQ(p.err, GetParam().err);
  EXPECT_EQ(p.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, SilentMkfs,
    ::testing::Values(
        SilentMkfsCase{"NotOnSearchPath", "", 0,
                       "mkfs.vfat failed: mkfs.vfat: not found in the search path\n"},
        SilentMkfsCase{"ExitsWithoutAWord", "exit 1", 0,
                       "mkfs.vfat failed: exited with status 1\n"},
        SilentMkfsCase{"NoDescriptorsLeft", "exit 0", 6,
                       "mkfs.vfat failed: pipe: too many open files\n"}),
    [](const auto& info) { return info.param.name; });

// A device under /dev/shm passes the formatter's "/dev/" check while staying
// a plain file; umount and mkfs.vfat are stand-ins that log their arguments.
class CliBurn : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(iso, pattern(5 * kMiB / 2, 7));
    writeFile(device, std::string(3 * kMiB, '\0'));
  }
  Proc run(const std::vector<std::string>& args) {
    return runHelper(args, {.path = tools.path()});
  }

  TempDir dir{"/dev/shm"};
  StandInTools tools;
  std::string iso = dir / "disk.iso";
  std::string device = dir / "device";
};

TEST_F(CliBurn, WritesImageAndPrintsProgressOnly) {
  Proc p = run({"burn", iso, device});
  EXPECT_EQ(p.out, "PROGRESS:40\nPROGRESS:80\nPROGRESS:100\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(readFile(device).substr(0, readFile(iso).size()), readFile(iso));
}

TEST_F(CliBurn, FifthWordOtherThanFormatIsIgnored) {
  Proc p = run({"burn", iso, device, "extra", "--format"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(tools.log(), "(nothing ran)") << "nothing may be formatted";
}

TEST_F(CliBurn, WordsAfterFormatAreIgnored) {
  Proc p = run({"burn", iso, device, "--format", "extra"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(tools.log(), "umount " + device + "\nmkfs.vfat -I -F 32 " + device + "\n");
  EXPECT_EQ(p.out, "PROGRESS:40\nPROGRESS:80\nPROGRESS:100\n");
}

TEST_F(CliBurn, FormatFailureWritesNoImage) {
  tools.set("mkfs.vfat", "echo 'mkfs.vfat: no luck'; exit 1");
  Proc p = run({"burn", iso, device, "--format"});
  EXPECT_EQ(p.err, "mkfs.vfat failed: mkfs.vfat: no luck\n\n");
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(readFile(device), std::string(3 * kMiB, '\0'));
}

// Formatting first and failing on the image after would erase the device
// for nothing: the image is opened before anything else happens.
TEST_F(CliBurn, MissingImageIsFoundBeforeAnythingIsFormatted) {
  Proc p = run({"burn", dir / "missing.iso", device, "--format"});
  EXPECT_EQ(p.err, "failed to open iso: open " + dir / "missing.iso" + ": no such file or directory\n");
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(tools.log(), "(nothing ran)");
  EXPECT_EQ(readFile(device), std::string(3 * kMiB, '\0'));
}

// mkfs.vfat's output is passed on byte for byte, NUL bytes too.
TEST_F(CliBurn, MkfsOutputReachesStandardErrorVerbatim) {
  tools.set("mkfs.vfat", "printf 'bad\\000label\\n'; exit 1");
  Proc p = run({"format", device});
  EXPECT_EQ(p.err, std::string("mkfs.vfat failed: bad\0label\n\n", 29));
  EXPECT_EQ(p.status, 1);
}

// A caller that ignores SIGCHLD passes that on to us; the kernel would then
// reap mkfs.vfat itself and a good format would look like a failed one.
TEST_F(CliBurn, IgnoredChildSignalDoesNotFailAGoodFormat) {
  Proc p = runProcess({"/bin/bash", "-c", "trap '' CHLD; exec \"$0\" format \"$1\"", helperPath(), device},
                      {.path = tools.searchPath()});
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.status, 0);
}

// A file-size limit would kill us with SIGXFSZ; it is a failed write instead.
TEST_F(CliBurn, FileSizeLimitIsAWriteFailure) {
  writeFile(dir / "small", "");
  Proc p = runProcess({"/bin/sh", "-c", "ulimit -f 1024; exec \"$0\" burn \"$1\" \"$2\"", helperPath(),
                       iso, dir / "small"});
  EXPECT_EQ(p.err, "write failed: write " + dir / "small" + ": file too large\n");
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.status, 1);
}

TEST_F(CliBurn, ExtraWordAfterFormatDeviceIsIgnored) {
  Proc p = run({"format", device, "extra"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out + p.err, "");
  EXPECT_EQ(tools.log(), "umount " + device + "\nmkfs.vfat -I -F 32 " + device + "\n");
}

// The device is a FIFO that the test drains at its own pace, so the helper
// can only move on as far as the test lets it: each cancel below comes at a
// known point, whatever the machine's load. (A FIFO cannot start write-out
// early; the copy falls back to plain writes, through the same loop, and a
// chunk's line follows its write.)
class CliCancel : public ::testing::Test {
 protected:
  void SetUp() override {
    image = pattern(8 * kMiB, 11);
    writeFile(iso, image);
    ASSERT_GE(fifo.fd(), 0);
  }
  // Takes what the helper writes to the device until its first progress
  // line is ready to read; the helper then blocks in the next write.
  void drainUntilFirstLine(Child& helper) {
    std::array<char, 65536> buf{};
    for (;;) {
      std::array<pollfd, 2> fds{{{helper.outFd(), POLLIN, 0}, {fifo.fd(), POLLIN, 0}}};
      ASSERT_GT(::poll(fds.data(), fds.size(), 10000), 0) << "the helper stalled";
      if (fds[0].revents != 0) return;
      ssize_t n = ::read(fifo.fd(), buf.data(), buf.size());
      if (n > 0) received.append(buf.data(), static_cast<size_t>(n));
    }
  }
  // Takes what the helper writes to the device until `total` bytes have
  // reached it in all.
  void receiveUpTo(size_t total) {
    std::array<char, 65536> buf{};
    while (received.size() < total) {
      pollfd data{fifo.fd(), POLLIN, 0};
      ASSERT_GE(::poll(&data, 1, 10000), 0);
      ASSERT_NE(data.revents, 0) << "the helper stalled";
      ssize_t n = ::read(fifo.fd(), buf.data(), std::min(buf.size(), total - received.size()));
      if (n > 0) received.append(buf.data(), static_cast<size_t>(n));
    }
  }
  // Takes the rest of what reaches the device, until the helper closes it.
  void drainToEnd() { received += fifo.drainToEnd(); }
  // Chunk 0 was reported. The cancel then came either before chunk 1 or
  // while it was being written, and may have cut that write short; nothing
  // after it.
  void expectReportedAndAtMostOneMore() {
    EXPECT_TRUE(received.size() >= kMiB && received.size() <= 2 * kMiB)
        << received.size() << " bytes reached the device";
    EXPECT_TRUE(received == image.substr(0, received.size()));
  }

  TempDir dir{"/dev/shm"};
  std::string iso = dir / "disk.iso";
  std::string device = dir / "device";
  FifoDevice fifo{device};
  std::string image;
  std::string received;
};

TEST_F(CliCancel, ClosedPipeStopsTheBurn) {
  Child helper({"burn", iso, device});
  drainUntilFirstLine(helper);
  ASSERT_EQ(helper.readLine(), "PROGRESS:12");
  helper.closeOut();
  drainToEnd();
  Proc p = helper.wait();
  EXPECT_EQ(p.err, "burn cancelled: standard output closed\n");
  EXPECT_EQ(p.status, 1);
  expectReportedAndAtMostOneMore();
}

TEST_F(CliCancel, TerminateSignalStopsTheBurn) {
  Child helper({"burn", iso, device});
  drainUntilFirstLine(helper);
  helper.signal(SIGTERM);
  drainToEnd();
  Proc p = helper.wait();
  EXPECT_EQ(p.err, "burn cancelled: terminated\n");
  EXPECT_EQ(p.out, "PROGRESS:12\n");
  EXPECT_EQ(p.status, 1);
  expectReportedAndAtMostOneMore();
}

// Where there is no write-out to wait for, the write is all the device will
// confirm: a chunk's line follows it at once, not the next chunk's write.
TEST_F(CliCancel, LineFollowsItsOwnChunkWithoutWriteOut) {
  Child helper({"burn", iso, device});
  receiveUpTo(kMiB);
  pollfd line{helper.outFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&line, 1, 5000), 1) << "no line for the chunk the device took";
  EXPECT_EQ(helper.readLine(), "PROGRESS:12");
  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait().err, "burn cancelled: terminated\n");
}

// The pipe closed while a chunk is on its way to the device: the helper
// looks at the pipe only between chunks and five times a second, so here it
// is the chunk's line, written at once to a pipe nobody reads, that finds
// out. That is a cancel like any other, not the end of the helper by
// SIGPIPE, which would leave the front end without a word. The test lets
// the chunk's write finish right after the close, before the next look is
// likely due. A compressed image goes the same way, after its decoder.
class ClosedPipeAtALine : public CliCancel, public ::testing::WithParamInterface<bool> {};

TEST_P(ClosedPipeAtALine, IsACancel) {
  std::string source = iso;
  if (GetParam()) {
    source = dir / "disk.iso.zst";
    Proc zstd = runProcess({"/usr/bin/zstd", "-q", "--content-size", iso, "-o", source});
    ASSERT_EQ(zstd.status, 0) << zstd.err;
  }
  Child helper({"burn", source, device});
  // The second chunk all written but its last page, which waits for room.
  const int capacity = ::fcntl(fifo.fd(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  receiveUpTo(2 * kMiB - static_cast<size_t>(capacity) - 4096);
  helper.closeOut();
  drainToEnd();
  Proc p = helper.wait();
  EXPECT_EQ(p.err, "burn cancelled: standard output closed\n");
  EXPECT_EQ(p.status, 1);
  EXPECT_TRUE(received.size() <= 2 * kMiB) << received.size() << " bytes reached the device";
  EXPECT_TRUE(received == image.substr(0, received.size()));
}

INSTANTIATE_TEST_SUITE_P(Images, ClosedPipeAtALine, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Compressed" : "Plain"; });

// An image of unknown size prints no lines, and no write can fail with
// EPIPE: the closed pipe is noticed all the same, before the next chunk.
TEST_F(CliCancel, ClosedPipeStopsABurnWithoutLines) {
  std::string source = dir / "source";
  ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
  std::thread feeder([&] {
    int in = ::open(source.c_str(), O_WRONLY | O_CLOEXEC);
    for (size_t at = 0; in >= 0 && at < image.size();) {
      ssize_t n = ::write(in, image.data() + at, image.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    if (in >= 0) ::close(in);
  });
  writeFile(dir / "target", "");
  Proc p = runHelper({"burn", source, dir / "target"}, {.readerGone = true});
  feeder.join();
  EXPECT_EQ(p.err, "burn cancelled: standard output closed\n");
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(readFile(dir / "target"), "");
}

TEST_F(CliBurn, ClosedStandardDescriptorsNeverReceiveProgressLines) {
  // Started with 0 and 1 closed, the image and the device would otherwise
  // take those numbers and the progress lines would land on the device.
  Proc p = runHelper({"burn", iso, device}, {.closeStdinAndStdout = true});
  EXPECT_EQ(p.status, 0) << p.err;
  std::string image = readFile(iso);
  std::string written = readFile(device);
  EXPECT_EQ(written.size(), 3 * kMiB);
  EXPECT_TRUE(written.substr(0, image.size()) == image) << "device holds more than the image";
  EXPECT_EQ(written.find("PROGRESS"), std::string::npos);
}


// verify's first words tell its verdict apart from everything that kept it
// from one: a front end that reads "verify failed:" as "this drive is bad"
// must never be told so by a memory shortage or a read error.
struct VerifyEndCase {
  std::string name;
  std::function<void(const TempDir& dir)> stage;  // turns disk.iso and device into the case
  std::string start;                             // the first words of the message
  bool verdict;                                  // whether it says the device differs
};

void PrintTo(const VerifyEndCase& c, std::ostream* os) { *os << c.name; }

class VerifyEnd : public ::testing::TestWithParam<VerifyEndCase> {};

TEST_P(VerifyEnd, OnlyAVerdictStartsWithVerifyFailed) {
  TempDir dir{"/dev/shm"};
  writeFile(dir / "disk.iso", pattern(2 * kMiB, 5));
  writeFile(dir / "device", pattern(2 * kMiB, 5));
  GetParam().stage(dir);
  Proc p = runHelper({"verify", dir / "disk.iso", dir / "device"});
  EXPECT_EQ(p.status, 1);
  EXPECT_TRUE(p.err.starts_with(GetParam().start)) << p.err;
  EXPECT_EQ(p.err.starts_with("verify failed: "), GetParam().verdict) << p.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyEnd,
    ::testing::Values(
        VerifyEndCase{"Differs",
                      [](auto& d) { writeFile(d / "device", pattern(2 * kMiB, 6)); },
                      "verify failed: ", true},
        VerifyEndCase{"EndsEarly",
                      [](auto& d) { writeFile(d / "device", pattern(kMiB, 5)); },
                      "verify failed: ", true},
        VerifyEndCase{"ImageUnreadable",
                      [](auto& d) {
                        ::unlink((d / "disk.iso").c_str());
                        ASSERT_EQ(::mkdir((d / "disk.iso").c_str(), 0755), 0);
                      },
                      "read failed: read ", false},
        VerifyEndCase{"DeviceUnreadable",
                      [](auto& d) {
                        ::unlink((d / "device").c_str());
                        ASSERT_EQ(::mkdir((d / "device").c_str(), 0755), 0);
                      },
                      "read failed: read ", false},
        VerifyEndCase{"ImageMissing", [](auto& d) { ::unlink((d / "disk.iso").c_str()); },
                      "failed to open iso: ", false},
        VerifyEndCase{"DeviceMissing", [](auto& d) { ::unlink((d / "device").c_str()); },
                      "failed to open device: ", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
