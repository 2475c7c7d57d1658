// The capacity check against fakes and genuine devices: the FUSE device of
// bench/slowdev.c plays fakes that wrap or drop what goes past their real
// size, loop devices over sparse files are genuine ones.
#include "capacity_check.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <array>
#include <cstring>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "support.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(PatternBlock, TagsOffsetSaltAndRoundAndEndsInItsChecksum) {
  const std::array<uint64_t, 2> salt{1, 2};
  const std::array<uint64_t, 2> other{1, 3};
  std::set<std::string> seen;
  for (const auto& [s, offset, round] :
       {std::tuple{salt, 0, 1}, {salt, 4096, 1}, {salt, 0, 2}, {other, 0, 1}}) {
    std::string block(helper::kCheckBlock, '\0');
    helper::patternBlock(block, s, offset, round);
    int64_t tagged = -1;
    std::memcpy(&tagged, block.data() + 24, 8);
    EXPECT_EQ(tagged, offset);
    uint64_t sum = 0;
    std::memcpy(&sum, block.data() + block.size() - 8, 8);
    EXPECT_EQ(sum, XXH3_64bits(block.data(), block.size() - 8));
    seen.insert(block);
  }
  EXPECT_EQ(seen.size(), 4u) << "two tags made the same block";
}

TEST(SizeForPeople, GiBAndWholeMiB) {
  EXPECT_EQ(helper::sizeForPeople(int64_t{7578} << 20), "7.4 GiB (7578 MiB)");
  EXPECT_EQ(helper::sizeForPeople(int64_t{64} << 30), "64.0 GiB (65536 MiB)");
}

// A fake stick: bench/slowdev.c playing one (support.h).
class FakeStick : public SlowStick {
 public:
  FakeStick(const std::string& dir, uint64_t claimed, const std::vector<std::string>& fake)
      : SlowStick(SLOWDEV_BIN, dir, claimed, fake) {}
};

struct StickCase {
  const char* name;
  uint64_t claimed;
  std::vector<std::string> fake;  // slowdev's fake; none: a loop device over a sparse file
  const char* holds;              // what a fake is found to hold; nullptr: genuine
  bool mounted = false;           // a file system on it is mounted when the check starts
};

void PrintTo(const StickCase& c, std::ostream* os) { *os << c.name; }

class CheckStick : public ::testing::TestWithParam<StickCase> {};

TEST_P(CheckStick, VerdictAndRealSize) {
  const StickCase& c = GetParam();
  TempDir dir{c.fake.empty() ? "/var/tmp" : "/dev/shm"};
  std::optional<FakeStick> fake;
  std::optional<LoopDevice> genuine;
  std::string device;
  if (c.fake.empty()) {
    genuine.emplace(dir / "sparse", c.claimed);
    if (!genuine->error().empty()) GTEST_SKIP() << "needs a loop device: " << genuine->error();
    device = genuine->path();
  } else {
    fake.emplace(dir.path(), c.claimed, c.fake);
    if (!fake->error().empty()) GTEST_SKIP() << "needs a fake stick: " << fake->error();
    device = fake->path();
  }
  if (c.mounted) {
    ASSERT_EQ(mountExt4(device, dir / "mounted"), "");
    ASSERT_TRUE(isMounted(device));
  }
  Proc p = runHelper({"check", device});
  if (c.holds == nullptr) {
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.status, 0);
  } else {
    EXPECT_EQ(p.err, "check failed: " + device + " holds " + c.holds + " of the " +
                         helper::sizeForPeople(static_cast<int64_t>(c.claimed)) + " it claims\n");
    EXPECT_EQ(p.status, 1);
  }
  EXPECT_TRUE(p.out.starts_with("PROGRESS:0\n")) << p.out.substr(0, 40);
  EXPECT_TRUE(p.out.ends_with(c.holds ? "PROGRESS:99\n" : "PROGRESS:100\n"));
  EXPECT_FALSE(isMounted(device));
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CheckStick,
    ::testing::Values(
        StickCase{"WrapAt1GiB", 8 * kGiB, {"--real", std::to_string(kGiB), "--fake", "wrap"},
                  "1.0 GiB (1024 MiB)"},
        StickCase{"WrapAt1000MiB", 8 * kGiB,
                  {"--real", std::to_string(1000 * kMiB), "--fake", "wrap"},
                  "1.0 GiB (1000 MiB)"},
        StickCase{"DropPast3GiB", 8 * kGiB,
                  {"--real", std::to_string(3 * kGiB), "--fake", "drop"}, "3.0 GiB (3072 MiB)"},
        StickCase{"DropPast3GiBBehind256MiBCache", 8 * kGiB,
                  {"--real", std::to_string(3 * kGiB), "--fake", "drop", "--cache",
                   std::to_string(256 * kMiB)},
                  "3.0 GiB (3072 MiB)"},
        // Neither a power of two nor a whole MiB: the real size is told
        // to the MiB below it.
        StickCase{"WrapAtAnOddSizeBehindACache", 8 * kGiB,
                  {"--real", std::to_string(5 * kGiB + 123 * kMiB + 4096), "--fake", "wrap",
                   "--cache", std::to_string(64 * kMiB)},
                  "5.1 GiB (5243 MiB)"},
        StickCase{"GenuineSparse8GiB", 8 * kGiB, {}, nullptr},
        StickCase{"Genuine3000MiBMounted", 3000 * kMiB, {}, nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

// What check refuses before it touches anything: a path outside /dev/, and
// anything under it that is not a block device (a file is left as it was).
TEST(CheckRefuses, WhatIsNoBlockDeviceUnderDev) {
  TempDir dir{"/dev/shm"};
  const std::string file = dir / "stick";
  const std::string bytes = pattern(2 * kMiB);
  writeFile(file, bytes);
  for (const auto& [device, err] :
       {std::pair{file, "invalid device path: " + file + "\n"},
        {dir.path(), "invalid device path: " + dir.path() + "\n"},
        {std::string("/tmp/stick"), std::string("invalid device path: /tmp/stick\n")}}) {
    Proc p = runHelper({"check", device});
    EXPECT_EQ(p.err, err);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.out, "");
  }
  EXPECT_EQ(readFile(file), bytes);
  Proc usage = runHelper({"check"});
  EXPECT_EQ(usage.err, "usage: quilmora-helper check <device>\n");
  EXPECT_EQ(usage.status, 1);
}

// A cancel half-way, by a signal or by a closed output, ends the check
// within a second, with one line.
TEST(CheckCancel, HalfWayWithinASecond) {
  for (const auto& [closeOut, err] : {std::pair{false, "check cancelled: terminated\n"},
                                      {true, "check cancelled: standard output closed\n"}}) {
    TempDir dir{"/var/tmp"};
    ATTACH_LOOP_OR_SKIP(loop, dir / "sparse", 3000 * kMiB);
    Child helper({"check", loop.path()});
    for (std::string line = helper.readLine(); line != "PROGRESS:50"; line = helper.readLine()) {
      ASSERT_NE(line, "") << "ended before half-way";
    }
    const auto cancelled = std::chrono::steady_clock::now();
    if (closeOut) {
      helper.closeOut();
    } else {
      helper.signal(SIGTERM);
    }
    std::optional<Proc> p = helper.waitFor(5s);
    const auto took = std::chrono::steady_clock::now() - cancelled;
    ASSERT_TRUE(p) << "still running 5 s after the cancel";
    EXPECT_EQ(p->err, err);
    EXPECT_EQ(p->status, 1);
    EXPECT_LT(took, 1s);
  }
}

}  // namespace
