// burn --verify: the device read back in the same pass and held to digests of
// what was written, on loop devices the test attaches. Needs root; skipped
// elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "cancel.h"
#include "commands.h"
#include "faulty_syscalls.h"
#include "support.h"

namespace {

using namespace testing_support;

const std::string kZeroMiB(kMiB, '\0');

// An image of 3 MiB and a bit, as it is and compressed, on a device of 8.
class ReadBack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root to attach loop devices";
    writeFile(dir / "disk.iso", data);
    shell("xz -T1 --block-size=1MiB -c \"$IN\" > \"$OUT\"", dir / "disk.iso", dir / "disk.img.xz");
    loop.emplace(backing, 8 * kMiB);
    if (!loop->error().empty()) GTEST_SKIP() << "needs a loop device: " << loop->error();
    writeFile(loop->path(), old);
  }

  TempDir dir{"/var/tmp"};
  std::string backing = dir / "backing";
  std::string data = pattern(3 * kMiB + 1000, 71);
  std::string old = pattern(8 * kMiB, 72);
  std::optional<LoopDevice> loop;
};

TEST_F(ReadBack, WritesReadsBackAndEveryByteIsEqual) {
  for (const std::string& iso : {dir / "disk.iso", dir / "disk.img.xz"}) {
    SCOPED_TRACE(iso);
    writeFile(loop->path(), old);
    Proc p = runHelper({"burn", iso, loop->path(), "--verify"});
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.status, 0);
    // The write, the read-back of all but the first chunk, then the first
    // chunk written and read back.
    if (iso.ends_with(".iso")) {
      EXPECT_EQ(p.out,
                "PROGRESS:33\nPROGRESS:66\nPROGRESS:66\nVERIFY:33\nVERIFY:66\nVERIFY:66\n"
                "PROGRESS:100\nVERIFY:100\n");
    }
    EXPECT_TRUE(p.out.ends_with("PROGRESS:100\nVERIFY:100\n")) << p.out;
    EXPECT_TRUE(readFile(loop->path()) == data + old.substr(data.size()));
  }
}

// A medium that does not keep what it was given: the byte at `at` changes
// under the device (in its backing file, behind the loop device's cache)
// just before the read-back reaches it; -1 leaves it as it is. The image is
// opened again only to name the byte.
struct Lie {
  std::string image;
  int64_t at;
  int opens;  // of the image
  friend void PrintTo(const Lie& l, std::ostream* os) { *os << l.image << " at " << l.at; }
};

class ReadBackLie : public ReadBack, public ::testing::WithParamInterface<Lie> {};

TEST_P(ReadBackLie, NamesTheByteAndLeavesTheFirstMiBZero) {
  const Lie lie = GetParam();
  const std::string iso = dir / lie.image;
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  FaultySyscalls sys(iso, loop->path(), sink);
  bool changed = false;
  sys.beforePread = [&](const std::string& name, int64_t offset, size_t len) {
    if (name != "device" || changed || lie.at < offset ||
        lie.at >= offset + static_cast<int64_t>(len)) {
      return;
    }
    changed = true;
    const int fd = ::open(backing.c_str(), O_RDWR | O_CLOEXEC);
    char byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, lie.at), 1);
    byte = static_cast<char>(~byte);
    ASSERT_EQ(::pwrite(fd, &byte, 1, lie.at), 1);
    ::close(fd);
  };
  helper::Options options;
  options.verify = true;
  auto outcome = helper::burnCommand(iso, loop->path(), options, {}, {&sys, sink});
  ::close(sink);
  EXPECT_EQ(std::ranges::count(sys.log, std::string("open iso")), lie.opens);
  if (lie.at < 0) {
    EXPECT_EQ(message(outcome), "success");
    EXPECT_TRUE(readFile(backing).substr(0, data.size()) == data);
    return;
  }
  EXPECT_TRUE(changed);
  EXPECT_EQ(message(outcome), "verify failed: " + loop->path() + " differs from " + iso +
                                  " at byte " + std::to_string(lie.at));
  EXPECT_TRUE(readFile(backing).substr(0, kMiB) == kZeroMiB);
}

INSTANTIATE_TEST_SUITE_P(
    Media, ReadBackLie,
    ::testing::Values(Lie{"disk.iso", -1, 1}, Lie{"disk.img.xz", -1, 1},
                      Lie{"disk.iso", 2 * kMiB + 12345, 2}, Lie{"disk.img.xz", 2 * kMiB + 12345, 2},
                      Lie{"disk.iso", 3 * kMiB + 999, 2}, Lie{"disk.iso", 777, 2}),
    [](const auto& info) {
      return std::string(info.param.image.ends_with(".xz") ? "Xz" : "Plain") +
             (info.param.at < 0 ? "Kept" : "ChangedAt" + std::to_string(info.param.at));
    });

// An image that no longer reaches the chunk that differs when it is read
// again (it was cut short meanwhile) still fails the burn, naming the chunk.
TEST_F(ReadBack, ImageCutShortBeforeTheChunkThatDiffersStillFails) {
  const std::string iso = dir / "disk.iso";
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  FaultySyscalls sys(iso, loop->path(), sink);
  bool changed = false;
  sys.beforePread = [&](const std::string& name, int64_t offset, size_t) {
    if (name != "device" || changed || offset == 0) return;
    changed = true;
    const int fd = ::open(backing.c_str(), O_RDWR | O_CLOEXEC);
    const char byte = static_cast<char>(~data[2 * kMiB + 5]);
    ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(2 * kMiB + 5)), 1);
    ::close(fd);
    ASSERT_EQ(::truncate(iso.c_str(), static_cast<off_t>(kMiB)), 0);
  };
  helper::Options options;
  options.verify = true;
  auto outcome = helper::burnCommand(iso, loop->path(), options, {}, {&sys, sink});
  ::close(sink);
  EXPECT_EQ(message(outcome), "verify failed: " + loop->path() + " differs from " + iso +
                                  " at byte " + std::to_string(2 * kMiB));
  EXPECT_TRUE(readFile(backing).substr(0, kMiB) == kZeroMiB);
}

// A cancel while a chunk is read back, one of the rest or the first chunk
// itself, leaves the first MiB zero.
class ReadBackCancel : public ReadBack, public ::testing::WithParamInterface<int64_t> {};

TEST_P(ReadBackCancel, LeavesTheFirstMiBZero) {
  const std::string iso = dir / "disk.iso";
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  FaultySyscalls sys(iso, loop->path(), sink);
  sys.beforePread = [&](const std::string& name, int64_t offset, size_t) {
    if (name == "device" && offset == GetParam()) helper::noteOutputClosed();
  };
  helper::Options options;
  options.verify = true;
  auto outcome = helper::burnCommand(iso, loop->path(), options, {}, {&sys, sink});
  ::close(sink);
  EXPECT_EQ(message(outcome), "burn cancelled: standard output closed");
  EXPECT_TRUE(readFile(backing).substr(0, kMiB) == kZeroMiB);
}

INSTANTIATE_TEST_SUITE_P(During, ReadBackCancel,
                         ::testing::Values(static_cast<int64_t>(kMiB), int64_t{0}),
                         [](const auto& info) { return "ChunkAt" + std::to_string(info.param); });

}  // namespace
