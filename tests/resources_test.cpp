// Descriptors and memory: what the helper holds must not grow with its work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "commands.h"
#include "target.h"
#include "support.h"

namespace {

using namespace testing_support;

struct Path {
  std::string name;
  std::function<void(const TempDir& dir, const StandInTools& tools)> run;
};

class NoLeak : public ::testing::TestWithParam<Path> {};

TEST_P(NoLeak, DescriptorsAreTheSameBeforeAndAfter) {
  TempDir dir{"/dev/shm"};
  StandInTools tools;
  ScopedPath path(tools.searchPath());
  writeFile(dir / "disk.iso", pattern(3 * kMiB));
  writeFile(dir / "device", "");
  auto before = openDescriptors();
  GetParam().run(dir, tools);
  EXPECT_EQ(openDescriptors(), before);
}

void burnQuiet(const std::string& iso, const std::string& device) {
  int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  (void)helper::burnCommand(iso, device, {}, {}, {&helper::realSyscalls(), sink});
  ::close(sink);
}

void verifyQuiet(const std::string& iso, const std::string& device) {
  int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  (void)helper::verifyCommand(iso, device, {}, {}, {&helper::realSyscalls(), sink});
  ::close(sink);
}

INSTANTIATE_TEST_SUITE_P(
    EveryPath, NoLeak,
    ::testing::Values(
        Path{"BurnSuccess", [](auto& d, auto&) { burnQuiet(d / "disk.iso", d / "device"); }},
        Path{"BurnMissingImage", [](auto& d, auto&) { burnQuiet(d / "none", d / "device"); }},
        Path{"BurnMissingDevice", [](auto& d, auto&) { burnQuiet(d / "disk.iso", d / "none"); }},
        Path{"BurnReadError", [](auto& d, auto&) { burnQuiet(d.path(), d / "device"); }},
        Path{"BurnWriteError", [](auto& d, auto&) { burnQuiet(d / "disk.iso", "/dev/full"); }},
        Path{"VerifySuccess", [](auto& d, auto&) { verifyQuiet(d / "disk.iso", d / "disk.iso"); }},
        Path{"VerifyDiffers", [](auto& d, auto&) { verifyQuiet(d / "disk.iso", d / "device"); }},
        Path{"VerifyMissingDevice",
             [](auto& d, auto&) { verifyQuiet(d / "disk.iso", d / "none"); }},
        Path{"FindTargetDirectory",
             [](auto& d, auto&) {
               EXPECT_TRUE(helper::findTarget(d.path(), helper::LockMode::Exclusive));
             }},
        Path{"FormatRefused", [](auto& d, auto&) { (void)helper::formatCommand(d.path()); }},
        Path{"FormatMkfsFails",
             [](auto& d, auto& t) {
               t.set("mkfs.vfat", "echo nope; exit 1");
               EXPECT_FALSE(helper::formatCommand(d / "device"));
             }},
        Path{"FormatSuccess", [](auto& d, auto&) { EXPECT_TRUE(helper::formatCommand(d / "device")); }},
        Path{"FormatToolMissing",
             [](auto& d, auto&) {
               ScopedPath none("/nonexistent");
               (void)helper::formatCommand(d / "device");
             }}),
    [](const auto& info) { return info.param.name; });

TEST(Memory, PeakStaysAtOneBufferWhateverTheImageSize) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory makes resident size meaningless";
#endif
  // A sparse image costs no disk and reads fast, yet is 2 GiB to the helper.
  TempDir dir;
  std::string iso = dir / "big.iso";
  writeFile(iso, "");
  ASSERT_EQ(::truncate(iso.c_str(), 2LL << 30), 0);
  Proc baseline = runHelper({});
  Proc big = runHelper({"burn", iso, "/dev/null"});
  ASSERT_EQ(big.status, 0) << big.err;
  EXPECT_EQ(std::count(big.out.begin(), big.out.end(), '\n'), 2048) << "one line per chunk";
  EXPECT_TRUE(big.out.ends_with("PROGRESS:100\n"));
  EXPECT_LE(big.maxRssKiB - baseline.maxRssKiB, 1536)
      << "baseline " << baseline.maxRssKiB << " KiB, burn " << big.maxRssKiB << " KiB";
  // verify holds two buffers, one for each side.
  Proc check = runHelper({"verify", iso, iso});
  ASSERT_EQ(check.status, 0) << check.err;
  EXPECT_LE(check.maxRssKiB - baseline.maxRssKiB, 2560)
      << "baseline " << baseline.maxRssKiB << " KiB, verify " << check.maxRssKiB << " KiB";
}

// Under an address-space limit the buffers cannot be had: one line, exit 1,
// never the C++ runtime's abort. The limit is found by raising it from
// below until the program loads at all; that is too little for the buffers.
// From there it is raised on until the command succeeds: whichever
// allocation is the one to fail on the way (the runtime's, then the chunk
// buffer's own), the line is the same. verify's line keeps clear of
// "verify failed:", its verdict on the device.
TEST(Memory, AllocationFailureIsOneLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit here";
#endif
  TempDir dir{"/dev/shm"};
  writeFile(dir / "disk.iso", pattern(2 * kMiB));
  struct Case {
    std::string command;
    std::string device;
    std::string line;
  };
  for (const auto& [command, device, line] :
       {Case{"burn", "/dev/null", "burn failed: cannot allocate memory\n"},
        Case{"verify", dir / "disk.iso", "verify incomplete: cannot allocate memory\n"}}) {
    bool loaded = false;
    bool succeeded = false;
    for (int kib = 1024; kib <= 128 * 1024 && !succeeded; kib += 128) {
      Proc p = runProcess({"/bin/bash", "-c", "ulimit -v " + std::to_string(kib) +
                                                  "; exec \"$0\" \"$1\" \"$2\" \"$3\"",
                           helperPath(), command, dir / "disk.iso", device});
      // Too little room for the loader, for the shell's exec, or for the
      // kernel past the point of no return: more room, and try again.
      if (p.status == 126 || p.status == 127 || p.status >= 128) continue;
      // The first limit it loads at is too little: that run fails.
      if (loaded && p.status == 0 && p.err.empty()) {
        succeeded = true;
        break;
      }
      loaded = true;
      EXPECT_EQ(p.err, line) << command << " at " << kib << " KiB";
      EXPECT_EQ(p.status, 1) << command << " at " << kib << " KiB";
    }
    EXPECT_TRUE(loaded) << "the helper never loaded for " << command;
    EXPECT_TRUE(succeeded) << "the helper never succeeded for " << command;
  }
}

}  // namespace
