// The command line through the real binary: what a front end sees on each
// stream and in the exit status.
#include <gtest/gtest.h>

#include "support.h"

namespace {

using namespace testing_support;

const std::string kUsage = "usage: quilmora-helper <burn|format> [args...]\n";
const std::string kBurnUsage = "usage: quilmora-helper burn <iso> <device> [--format]\n";
const std::string kFormatUsage = "usage: quilmora-helper format <device>\n";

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
        RefusedCase{{"Burn"}, "unknown command: Burn\n"},
        RefusedCase{{"BURN", "a", "b"}, "unknown command: BURN\n"},
        RefusedCase{{"--help"}, "unknown command: --help\n"},
        RefusedCase{{""}, "unknown command: \n"},
        // A word full of conversions must come out as typed, not be formatted.
        RefusedCase{{"%s%d%n%%"}, "unknown command: %s%d%n%%\n"},
        // The option is only an option in fifth place; here it is the image.
        RefusedCase{{"burn", "--format", "disk.iso", "/dev/sdb"},
                    "failed to open iso: open --format: no such file or directory\n"},
        RefusedCase{{"format", "sdb"}, "invalid device path: sdb\n"},
        RefusedCase{{"format", "/dev/", "extra"}, "invalid device path: /dev/\n"},
        RefusedCase{{"burn", "disk.iso", "/dev/", "--format"}, "invalid device path: /dev/\n"},
        RefusedCase{{"burn", "100%.iso", "/dev/null"},
                    "failed to open iso: open 100%.iso: no such file or directory\n"}));

// A device under /dev/shm passes the formatter's "/dev/" check while staying
// a plain file; umount and mkfs.vfat are stand-ins that log their arguments.
class CliBurn : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(iso, pattern(2 * 1024 * 1024 + 512 * 1024, 7));
    writeFile(device, std::string(3 * 1024 * 1024, '\0'));
    writeScript(tools.path(), "umount", "echo umount \"$@\" >> " + log);
    writeScript(tools.path(), "mkfs.vfat", "echo mkfs.vfat \"$@\" >> " + log);
  }
  Proc run(const std::vector<std::string>& args) {
    return runHelper(args, {.path = tools.path()});
  }

  TempDir dir{"/dev/shm"};
  TempDir tools;
  std::string iso = dir / "disk.iso";
  std::string device = dir / "device";
  std::string log = tools / "log";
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
  EXPECT_FALSE(exists(log)) << "nothing may be formatted";
}

TEST_F(CliBurn, WordsAfterFormatAreIgnored) {
  Proc p = run({"burn", iso, device, "--format", "extra"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(readFile(log), "umount " + device + "\nmkfs.vfat -I -F 32 " + device + "\n");
  EXPECT_EQ(p.out, "PROGRESS:40\nPROGRESS:80\nPROGRESS:100\n");
}

TEST_F(CliBurn, FormatFailureStopsBeforeImageIsOpened) {
  writeScript(tools.path(), "mkfs.vfat", "echo 'mkfs.vfat: no luck'; exit 1");
  // The image does not exist: an attempt to open it would change the message.
  Proc p = run({"burn", dir / "missing.iso", device, "--format"});
  EXPECT_EQ(p.err, "mkfs.vfat failed: mkfs.vfat: no luck\n\n");
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(readFile(device), std::string(3 * 1024 * 1024, '\0'));
}

TEST_F(CliBurn, ExtraWordAfterFormatDeviceIsIgnored) {
  Proc p = run({"format", device, "extra"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out + p.err, "");
  EXPECT_EQ(readFile(log), "umount " + device + "\nmkfs.vfat -I -F 32 " + device + "\n");
}

TEST_F(CliBurn, VanishedProgressReaderDoesNotStopTheCopy) {
  Proc p = runHelper({"burn", iso, device}, {.readerGone = true});
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.status, 0) << "killed by signal " << p.status - 128;
  EXPECT_EQ(readFile(device).substr(0, readFile(iso).size()), readFile(iso));
}

TEST_F(CliBurn, ClosedStandardDescriptorsNeverReceiveProgressLines) {
  // Started with 0 and 1 closed, the image and the device would otherwise
  // take those numbers and the progress lines would land on the device.
  Proc p = runHelper({"burn", iso, device}, {.closeStdinAndStdout = true});
  EXPECT_EQ(p.status, 0) << p.err;
  std::string image = readFile(iso);
  std::string written = readFile(device);
  EXPECT_EQ(written.size(), 3u * 1024 * 1024);
  EXPECT_TRUE(written.substr(0, image.size()) == image) << "device holds more than the image";
  EXPECT_EQ(written.find("PROGRESS"), std::string::npos);
}

}  // namespace
