// The formatter on a file under /dev/shm, with stand-in umount and mkfs.vfat
// that log how they were called. Real devices: e2e_test.
#include "formatter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands.h"
#include "support.h"

namespace {

using namespace testing_support;
using namespace std::string_literals;

class Formatter : public ::testing::Test {
 protected:
  void SetUp() override { writeFile(device, ""); }
  std::string format(const std::string& path) { return message(helper::formatCommand(path)); }

  StandInTools tools;
  TempDir shm{"/dev/shm"};
  // A file under /dev/ stands in for a device: format takes it from root.
  std::string device = shm / "device";
  ScopedPath path{tools.searchPath()};
};

TEST_F(Formatter, UnmountsThenMakesTheFileSystem) {
  EXPECT_EQ(format(device), "success");
  EXPECT_EQ(tools.log(), "umount " + device + "\nmkfs.vfat -I -F 32 " + device + "\n");
}

class Refused : public Formatter, public ::testing::WithParamInterface<std::string> {};

TEST_P(Refused, RunsNothing) {
  EXPECT_EQ(format(GetParam()), "invalid device path: " + GetParam());
  EXPECT_EQ(tools.log(), "(nothing ran)");
}

// "/dev/" itself would unmount every block device of the machine.
INSTANTIATE_TEST_SUITE_P(Paths, Refused,
                         ::testing::Values("sdb", "/dev", "/DEV/sdb", "dev/sdb", "", "/dev/"));

// Under /dev/ by spelling only: umount would take a directory's mounts, and
// mkfs.vfat would format a file anywhere.
INSTANTIATE_TEST_SUITE_P(NoDevice, Refused,
                         ::testing::Values("/dev/shm", "/dev/shm/", "/dev/pts", "/dev/../home",
                                           "/dev/../tmp/file", "/dev/sdb/..", "/dev/.."));

TEST_F(Formatter, MkfsFailureCarriesItsOutputVerbatim) {
  // Byte for byte, a NUL included: nothing on the way may treat it as a C string.
  tools.set("mkfs.vfat",
            "printf 'mkfs.fat 4.2\\0\\n'; echo 'unable to open /dev/sdb: busy' >&2; exit 1");
  EXPECT_EQ(format(device), "mkfs.vfat failed: mkfs.fat 4.2\0\nunable to open /dev/sdb: busy\n"s);
}

TEST_F(Formatter, MkfsKilledBySignalFails) {
  tools.set("mkfs.vfat", "printf partial; kill -KILL $$");
  EXPECT_EQ(format(device), "mkfs.vfat failed: partial");
}

TEST_F(Formatter, MissingToolGivesTheReason) {
  ScopedPath empty(tools / "nothing-here");
  EXPECT_EQ(format(device), "mkfs.vfat failed: mkfs.vfat: not found in the search path");
}

TEST_F(Formatter, MkfsFoundThroughRelativeEntryIsNotRun) {
  // "." comes first, and the working directory holds a mkfs.vfat: running it
  // as root would run whatever the caller's directory offers.
  TempDir cwd;
  writeScript(cwd.path(), "mkfs.vfat", "touch " + cwd / "ran");
  std::string result;
  {
    ScopedCwd inside(cwd.path());
    ScopedPath relative(".:" + tools.path());
    result = format(device);
  }
  EXPECT_EQ(result,
            "mkfs.vfat failed: mkfs.vfat: found through the relative search path entry \".\"; "
            "refusing to run it");
  EXPECT_FALSE(exists(cwd / "ran"));
}

TEST_F(Formatter, InjectedRunnerSeesTheSameCallsAndKeepsOnlyMkfsOutput) {
  std::vector<std::string> calls;
  auto o = helper::formatCommand(device, {}, {.run = [&](const std::string& name, const std::vector<std::string>& args,
                                  helper::Output output) {
    std::string call = name;
    for (const auto& a : args) call += " " + a;
    if (output == helper::Output::Keep) call += " (kept)";
    calls.push_back(call);
    return helper::ToolRun{{}, "ignored"};
  }});
  EXPECT_TRUE(o);
  EXPECT_EQ(calls, (std::vector<std::string>{"umount " + device,
                                             "mkfs.vfat -I -F 32 " + device + " (kept)"}));
}

}  // namespace
