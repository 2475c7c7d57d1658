// The decompressor process while it runs, through the real binary: whose
// rights it has (none of root's), what it holds, and that it never outlives
// the burn it decodes for, however the burn ends. The formats it decodes:
// decompress_test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "support.h"

namespace {

using namespace testing_support;

// A helper that is not root keeps its own ids for the decompressor: it has
// no others to give it, and may not set groups.
TEST(UnprivilegedHelper, DecompressesWithItsOwnRights) {
  if (!isRoot()) GTEST_SKIP() << "needs root to start the helper as another user";
  TempDir dir("/dev/shm");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string data = pattern(3 * kMiB / 2, 9);
  writeFile(dir / "data", data);
  shell("xz -c \"$IN\" > \"$OUT\"", dir / "data", dir / "disk.xz");
  writeFile(dir / "device", "", 0666);
  ASSERT_EQ(::chmod((dir / "device").c_str(), 0666), 0);
  Proc p = runProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                       helperPath(), "burn", dir / "disk.xz", dir / "device"});
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.out, "PROGRESS:66\nPROGRESS:100\n");
  EXPECT_EQ(p.status, 0);
  EXPECT_TRUE(readFile(dir / "device") == data);
}

// The helper stalled in the middle of a burn: its device is a FIFO that the
// test reads only when it has looked at the decompressor. The image is a
// large run of zeros, so the decompressor is still working (blocked on its
// full pipe) for as long as the test likes.
class Stalled : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root: the decompressor gives up root's rights";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // another user may look inside
    shell("head -c 64M /dev/zero | gzip -c > \"$OUT\"", "", image);
    ASSERT_EQ(::chmod(image.c_str(), 0644), 0);
    ASSERT_GE(fifo.fd(), 0);
  }
  // The helper's one child, once it has put itself in its sandbox; -1 if
  // none did within ten seconds.
  static pid_t sandboxedChild(pid_t helper) {
    pid_t child = -1;
    if (eventually([&] {
          child = firstChild(helper);
          return child > 0 && procStatus(child, "Seccomp") == "2";
        })) {
      return child;
    }
    return -1;
  }
  // Whether `pid` ends within a second. The helper reaps its decompressor
  // where it can; where it ends the process at once, the kernel kills it
  // (PR_SET_PDEATHSIG).
  static bool endsSoon(pid_t pid) {
    for (int tries = 0; tries < 100 && isRunning(pid); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !isRunning(pid);
  }
  // Takes all the helper writes to the device until it closes it.
  size_t drain() { return fifo.drainToEnd().size(); }

  TempDir dir{"/dev/shm"};
  std::string image = dir / "zeros.gz";
  std::string device = dir / "device";
  FifoDevice fifo{device, 0666};
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What /proc says `pid` runs.
std::string exeOf(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// Root's rights are never the decompressor's: without pkexec it runs as
// nobody, under pkexec as the user who asked. Either way it has no
// capabilities, cannot gain any, is under a seccomp filter and holds only
// the image and its pipe.
TEST_F(Stalled, DecompressorRunsWithoutRights) {
  struct Run {
    std::vector<std::string> env;
    std::string ids;  // real, effective, saved, file system
  };
  for (const auto& run : {Run{{}, "65534 65534 65534 65534"}, Run{{"PKEXEC_UID=1"}, "1 1 1 1"}}) {
    SCOPED_TRACE(run.ids);
    Child helper({"burn", image, device}, {.env = run.env});
    const pid_t child = sandboxedChild(helper.pid());
    ASSERT_GT(child, 0) << "no sandboxed decompressor appeared";
    EXPECT_EQ(procStatus(child, "Uid"), run.ids);
    EXPECT_EQ(procStatus(child, "Gid"), run.ids);
    if (run.env.empty()) {
      EXPECT_EQ(procStatus(child, "Groups"), "");
    }
    EXPECT_EQ(procStatus(child, "CapEff"), "0000000000000000");
    EXPECT_EQ(procStatus(child, "CapPrm"), "0000000000000000");
    EXPECT_EQ(procStatus(child, "NoNewPrivs"), "1");
    EXPECT_EQ(procStatus(child, "Seccomp"), "2");  // a filter
    // It runs the children's executable, not a copy of the helper.
    EXPECT_EQ(exeOf(child), std::filesystem::canonical(decoderPath()).string());
    // What each descriptor is, to tell a leak from the image and the pipe.
    const auto named = [child] {
      std::vector<std::string> out;
      for (int fd : openDescriptors(child)) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(
            "/proc/" + std::to_string(child) + "/fd/" + std::to_string(fd), ec);
        out.push_back(ec ? "(closed)" : target.string());
      }
      return out;
    };
    // The sanitizers' runtime opens and closes a pipe of its own now and
    // then (both ends, briefly): there, the count must come to two, as a
    // leak of ours never would.
    const bool two = kSanitized ? eventually([&] { return named().size() == 2; })
                                : named().size() == 2;
    EXPECT_TRUE(two) << ::testing::PrintToString(named());
    EXPECT_EQ(std::ranges::count(named(), image), 1) << ::testing::PrintToString(named());
    helper.closeOut();
    drain();
    Proc p = helper.wait();
    EXPECT_EQ(p.err, "burn cancelled: standard output closed\n");
    EXPECT_TRUE(endsSoon(child));
  }
}

// The decoders' libraries are the children's alone: while a compressed
// burn runs, the helper's own process maps none of them, and its child maps
// nothing of the helper's.
TEST_F(Stalled, HelperMapsNoDecoderLibrary) {
  Child helper({"burn", image, device});
  const pid_t child = sandboxedChild(helper.pid());
  ASSERT_GT(child, 0);
  ASSERT_TRUE(eventually([&] { return holdsOpen(helper.pid(), device); }));
  const auto mapped = [](pid_t pid) {
    std::set<std::string> files;
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(in, line);) {
      if (const size_t at = line.find('/'); at != std::string::npos) files.insert(line.substr(at));
    }
    return files;
  };
  const auto helperMaps = mapped(helper.pid());
  const auto childMaps = mapped(child);
  const auto holding = [](const std::set<std::string>& files, std::string_view name) {
    return std::ranges::any_of(files, [&](const std::string& f) {
      return std::filesystem::path(f).filename().string().starts_with(name);
    });
  };
  // The decoders, the archive reader and what it brings, the XML parser, the
  // partition table reader and the filters' library.
  for (std::string_view name : {"liblzma.", "libzstd.", "libz.", "libbz2.", "libarchive.",
                                "libxml2.", "libicu", "libexpat.", "libnettle.", "liblz4.",
                                "libacl.", "libseccomp.", "libblkid."}) {
    EXPECT_FALSE(holding(helperMaps, name)) << name << " in the helper";
  }
  // The child's proof that the maps are read at all: it decodes gzip.
  EXPECT_TRUE(holding(childMaps, "libz.")) << ::testing::PrintToString(childMaps);
  EXPECT_FALSE(childMaps.contains(std::filesystem::canonical(helperPath()).string()));
  EXPECT_FALSE(holding(childMaps, "libcrypto.")) << "root's digests in the child";
  helper.closeOut();
  drain();
  helper.wait();
}

TEST_F(Stalled, KilledDecompressorIsAReadFailure) {
  Child helper({"burn", image, device});
  const pid_t child = sandboxedChild(helper.pid());
  ASSERT_GT(child, 0);
  // Killed in the middle of the burn, not while the image is still opening.
  ASSERT_TRUE(eventually([&] { return holdsOpen(helper.pid(), device); }));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  const size_t written = drain();
  Proc p = helper.wait();
  EXPECT_EQ(p.err, "read failed: read " + image + ": decompressor killed by signal 9\n");
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(written, lines(p.out).size() * kMiB);
}

// A cancel ends the burn as for any image, and the decompressor with it.
TEST_F(Stalled, CancelledBurnLeavesNoDecompressorBehind) {
  Child helper({"burn", image, device});
  const pid_t child = sandboxedChild(helper.pid());
  ASSERT_GT(child, 0);
  helper.signal(SIGTERM);
  drain();
  Proc p = helper.wait();
  EXPECT_EQ(p.err, "burn cancelled: terminated\n");
  EXPECT_EQ(p.status, 1);
  EXPECT_TRUE(endsSoon(child));
}

// A helper killed outright (SIGKILL, the out-of-memory killer) reaps
// nothing: its decoder, asleep on the full ring as another user, must be
// ended by the kernel all the same.
TEST_F(Stalled, KilledHelperLeavesNoDecompressorBehind) {
  Child helper({"burn", image, device});
  const pid_t child = sandboxedChild(helper.pid());
  ASSERT_GT(child, 0);
  // The ring full: the device takes nothing, and the decoder has stopped
  // at the slot it may not fill.
  ASSERT_TRUE(eventually([&] { return holdsOpen(helper.pid(), device); }));
  // However long a loaded machine takes it to fill the ring.
  ASSERT_TRUE(eventually([&] { return procStatus(child, "State").starts_with("S"); }))
      << procStatus(child, "State");
  helper.signal(SIGKILL);
  EXPECT_TRUE(endsSoon(child));
  if (isRunning(child)) (void)::kill(child, SIGKILL);  // not left to the next test
  drain();
  EXPECT_EQ(helper.wait().status, 128 + SIGKILL);
}

// A helper whose decoder executable is missing or cannot be run by the
// children says so in one line at its start, before it opens the image or
// the device; one that is there runs.
TEST(DecoderExecutable, BrokenInstallationIsOneLineBeforeTheDevice) {
  TempDir dir("/dev/shm");
  const std::string data = pattern(kMiB + 5, 3);
  writeFile(dir / "data", data);
  shell("gzip -c \"$IN\" > \"$OUT\"", dir / "data", dir / "disk.gz");
  const std::string before = pattern(2 * kMiB, 8);
  const std::filesystem::path decoder = ELSEWHERE_DECODER;
  struct Case {
    std::string name;
    std::function<void()> place;  // puts (or not) something at the decoder's path
    std::string reason;           // after "cannot run the decoder <path>: "; empty: it runs
  };
  const auto copyWithMode = [&](std::filesystem::perms mode) {
    std::filesystem::copy_file(decoderPath(), decoder);
    std::filesystem::permissions(decoder, mode);
  };
  using std::filesystem::perms;
  const std::vector<Case> cases{
      {"missing", [] {}, "no such file or directory"},
      {"a directory", [&] { std::filesystem::create_directory(decoder); }, "not a regular file"},
      {"not executable", [&] { copyWithMode(perms::owner_read | perms::owner_write | perms::group_read | perms::others_read); },
       "not executable by every user"},
      {"executable by its owner only", [&] { copyWithMode(perms::owner_all); },
       "not executable by every user"},
      {"in place", [&] { copyWithMode(perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(decoder.parent_path());
    std::filesystem::create_directories(decoder.parent_path());
    c.place();
    writeFile(dir / "device", before);
    if (c.reason.empty()) {
      for (const std::string command : {"burn", "verify"}) {
        Proc p = runProcess({ELSEWHERE_HELPER, command, dir / "disk.gz", dir / "device"});
        EXPECT_EQ(p.err, "") << command;
        EXPECT_EQ(p.status, 0) << command;
      }
      // The encoder is the same executable's.
      Proc b = runProcess({ELSEWHERE_HELPER, "backup", dir / "device", dir / "back.img.gz"});
      EXPECT_EQ(b.err, "");
      EXPECT_EQ(b.status, 0);
      std::filesystem::remove(dir / "back.img.gz");
      std::filesystem::remove(dir / "back.img.sha256");
      continue;
    }
    Proc b = runProcess({ELSEWHERE_HELPER, "backup", dir / "device", dir / "back.img.gz"});
    EXPECT_EQ(b.err, "backup failed: cannot run the decoder " + decoder.string() + ": " + c.reason + "\n");
    EXPECT_EQ(b.status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "back.img.gz"));
    // The partition table's reader is the same executable's, for a raw
    // image too.
    Proc r = runProcess({ELSEWHERE_HELPER, "backup", dir / "device", dir / "back.img", "--size=partitions"});
    EXPECT_EQ(r.err, "backup failed: cannot run the decoder " + decoder.string() + ": " + c.reason + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "back.img"));
    for (const std::string command : {"burn", "verify"}) {
      Proc p = runProcess({ELSEWHERE_HELPER, command, dir / "disk.gz", dir / "device"});
      const std::string prefix = command == "burn" ? "burn failed" : "verify incomplete";
      EXPECT_EQ(p.err, prefix + ": cannot run the decoder " + decoder.string() + ": " + c.reason + "\n");
      EXPECT_EQ(p.out, "");
      EXPECT_EQ(p.status, 1);
      EXPECT_TRUE(readFile(dir / "device") == before);
    }
  }
  std::filesystem::remove_all(decoder.parent_path());
}

}  // namespace
