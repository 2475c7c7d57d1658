// The formatter with a block-device directory of our own making and stand-in
// umount and mkfs.vfat that log how they were called.
#include "formatter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support.h"

namespace {

using namespace testing_support;
using namespace std::string_literals;

class Formatter : public ::testing::Test {
 protected:
  void SetUp() override {
    writeScript(bin.path(), "umount", "echo umount \"$@\" >> " + bin / "log" + "; exit 32");
    writeScript(bin.path(), "mkfs.vfat", "echo mkfs.vfat \"$@\" >> " + bin / "log");
  }
  void entries(std::initializer_list<const char*> names) {
    for (const char* n : names) writeFile(blocks / n, "");
  }
  std::string format(const std::string& device) {
    auto o = helper::format(device, blocks.path());
    return o ? "success" : o.error().message();
  }
  std::string log() { return exists(bin / "log") ? readFile(bin / "log") : "(nothing ran)"; }

  TempDir blocks;
  TempDir bin;
  ScopedPath path{bin.path() + ":/usr/bin:/bin"};
};

struct UnmountCase {
  std::string name;
  std::vector<const char*> entries;
  std::string device;
  std::string log;
  friend void PrintTo(const UnmountCase& c, std::ostream* os) { *os << c.device; }
};

class Unmounts : public Formatter, public ::testing::WithParamInterface<UnmountCase> {};

TEST_P(Unmounts, EveryPrefixMatchInByteOrderThenDeviceThenMkfs) {
  for (const char* n : GetParam().entries) writeFile(blocks / n, "");
  EXPECT_EQ(format(GetParam().device), "success");
  EXPECT_EQ(log(), GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(
    Names, Unmounts,
    ::testing::Values(
        UnmountCase{"Partitions",
                    {"sdb2", "sda", "sdb", "sda1", "sdb1"},
                    "/dev/sdb",
                    "umount /dev/sdb1\numount /dev/sdb2\numount /dev/sdb\n"
                    "mkfs.vfat -I -F 32 /dev/sdb\n"},
        UnmountCase{"BootAreasSortBeforePartitions",
                    {"mmcblk0p1", "mmcblk0", "mmcblk0boot0"},
                    "/dev/mmcblk0",
                    "umount /dev/mmcblk0boot0\numount /dev/mmcblk0p1\numount /dev/mmcblk0\n"
                    "mkfs.vfat -I -F 32 /dev/mmcblk0\n"},
        UnmountCase{"PlainPrefixMatchesOtherDevices",
                    {"loop10", "loop1", "loop2"},
                    "/dev/loop1",
                    "umount /dev/loop10\numount /dev/loop1\nmkfs.vfat -I -F 32 /dev/loop1\n"},
        UnmountCase{"PathBelowDevSubdirectory",
                    {"sda", "disk"},
                    "/dev/disk/by-id/usb-stick",
                    "umount /dev/disk/by-id/usb-stick\n"
                    "mkfs.vfat -I -F 32 /dev/disk/by-id/usb-stick\n"},
        UnmountCase{"EmptyListing", {}, "/dev/sdc",
                    "umount /dev/sdc\nmkfs.vfat -I -F 32 /dev/sdc\n"},
        // "v" is no block device: its prefix must not reach vda.
        UnmountCase{"NameThatIsNoEntryUnmountsOnlyItself",
                    {"vda", "vda1"},
                    "/dev/v",
                    "umount /dev/v\nmkfs.vfat -I -F 32 /dev/v\n"}),
    [](const auto& info) { return info.param.name; });

class Refused : public Formatter, public ::testing::WithParamInterface<std::string> {};

TEST_P(Refused, RunsNothing) {
  entries({"sda", "sdb"});
  EXPECT_EQ(format(GetParam()), "invalid device path: " + GetParam());
  EXPECT_EQ(log(), "(nothing ran)");
}

// "/dev/" itself would unmount every block device of the machine.
INSTANTIATE_TEST_SUITE_P(Paths, Refused,
                         ::testing::Values("sdb", "/dev", "/DEV/sdb", "dev/sdb", "", "/dev/"));

// Under /dev/ by spelling only: umount would take a directory's mounts, and
// mkfs.vfat would format a file anywhere.
INSTANTIATE_TEST_SUITE_P(NoDevice, Refused,
                         ::testing::Values("/dev/shm", "/dev/shm/", "/dev/pts", "/dev/../home",
                                           "/dev/../tmp/file", "/dev/sdb/..", "/dev/.."));

TEST_F(Formatter, UnreadableBlockDirectoryStillUnmountsDevice) {
  auto o = helper::format("/dev/sdz", blocks / "missing");
  EXPECT_TRUE(o);
  EXPECT_EQ(log(), "umount /dev/sdz\nmkfs.vfat -I -F 32 /dev/sdz\n");
}

TEST_F(Formatter, MkfsFailureCarriesItsOutputVerbatim) {
  // Byte for byte, a NUL included: nothing on the way may treat it as a C string.
  writeScript(bin.path(), "mkfs.vfat",
              "printf 'mkfs.fat 4.2\\0\\n'; echo 'unable to open /dev/sdb: busy' >&2; exit 1");
  EXPECT_EQ(format("/dev/sdb"),
            "mkfs.vfat failed: mkfs.fat 4.2\0\nunable to open /dev/sdb: busy\n"s);
}

TEST_F(Formatter, MkfsKilledBySignalFails) {
  writeScript(bin.path(), "mkfs.vfat", "printf partial; kill -KILL $$");
  EXPECT_EQ(format("/dev/sdb"), "mkfs.vfat failed: partial");
}

TEST_F(Formatter, MissingToolGivesTheReason) {
  ScopedPath empty(bin / "nothing-here");
  EXPECT_EQ(format("/dev/sdb"), "mkfs.vfat failed: mkfs.vfat: not found in the search path");
}

TEST_F(Formatter, MkfsFoundThroughRelativeEntryIsNotRun) {
  // "." comes first, and the working directory holds a mkfs.vfat: running it
  // as root would run whatever the caller's directory offers.
  TempDir cwd;
  writeScript(cwd.path(), "mkfs.vfat", "touch " + cwd / "ran");
  std::string result;
  {
    ScopedCwd inside(cwd.path());
    ScopedPath relative(".:" + bin.path());
    result = format("/dev/sdb");
  }
  EXPECT_EQ(result,
            "mkfs.vfat failed: mkfs.vfat: found through the relative search path entry \".\"; "
            "refusing to run it");
  EXPECT_FALSE(exists(cwd / "ran"));
}

TEST_F(Formatter, InjectedRunnerSeesTheSameCallsAndKeepsOnlyMkfsOutput) {
  entries({"sdb", "sdb1"});
  std::vector<std::string> calls;
  auto o = helper::format("/dev/sdb", blocks.path(),
                          [&](const std::string& name, const std::vector<std::string>& args,
                              helper::Output output) {
                            std::string call = name;
                            for (const auto& a : args) call += " " + a;
                            if (output == helper::Output::Keep) call += " (kept)";
                            calls.push_back(call);
                            return helper::ToolRun{{}, "ignored"};
                          });
  EXPECT_TRUE(o);
  EXPECT_EQ(calls, (std::vector<std::string>{"umount /dev/sdb1", "umount /dev/sdb",
                                             "mkfs.vfat -I -F 32 /dev/sdb (kept)"}));
}

}  // namespace
