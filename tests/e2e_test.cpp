// The installed tools on loop devices the test attaches: what a user's stick
// goes through. Needs root; skipped elsewhere.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <future>
#include <thread>

#include "support.h"

namespace {

using namespace testing_support;

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root to attach loop devices";
  }
  TempDir dir;
};

TEST_F(EndToEnd, MountedExt4BecomesFat32) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 64 * kMiB);
  ASSERT_EQ(mountExt4(loop.path(), dir / "mnt"), "");

  Proc p = runHelper({"format", loop.path()});
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.status, 0);
  EXPECT_FALSE(isMounted(loop.path()));
  EXPECT_EQ(probe(loop.path(), "TYPE"), "vfat");
  EXPECT_EQ(probe(loop.path(), "VERSION"), "FAT32");
  Proc fsck = runProcess({"/usr/sbin/fsck.fat", "-n", loop.path()});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
}

TEST_F(EndToEnd, IsoBurnedAfterFormatReadsBackByteForByte) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 16 * kMiB);
  std::string tree = dir / "tree";
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  writeFile(tree + "/payload.bin", pattern(5 * kMiB / 2, 3));
  writeFile(tree + "/readme.txt", "hello\n");
  std::string iso = dir / "disk.iso";
  Proc mk = runProcess({"/usr/bin/xorriso", "-as", "mkisofs", "-quiet", "-V", "QH_TEST", "-o",
                        iso, tree});
  ASSERT_EQ(mk.status, 0) << mk.err;

  Proc p = runHelper({"burn", iso, loop.path(), "--format"});
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.status, 0);
  EXPECT_TRUE(p.out.starts_with("PROGRESS:")) << p.out;
  EXPECT_TRUE(p.out.ends_with("PROGRESS:100\n")) << p.out;

  std::string image = readFile(iso);
  std::string onDevice = readFile(loop.path());
  ASSERT_EQ(onDevice.size(), 16 * kMiB);
  EXPECT_TRUE(onDevice.substr(0, image.size()) == image);
  EXPECT_EQ(probe(loop.path(), "LABEL"), "QH_TEST");
}

// A stick too small for the image would end half-written and unusable;
// it is refused before the first byte, with the error the write would give,
// and with --format nothing is formatted for an image that cannot fit.
class DeviceSmallerThanImage : public EndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(DeviceSmallerThanImage, IsRefusedBeforeWriting) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 2 * kMiB);
  std::string old = pattern(2 * kMiB, 8);
  writeFile(loop.path(), old);
  std::string iso = dir / "disk.iso";
  writeFile(iso, pattern(3 * kMiB, 5));
  std::vector<std::string> args{"burn", iso, loop.path()};
  if (GetParam()) args.emplace_back("--format");
  Proc p = runHelper(args);
  EXPECT_EQ(p.err, "write failed: write " + loop.path() + ": no space left on device\n");
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.status, 1);
  EXPECT_TRUE(readFile(loop.path()) == old);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, DeviceSmallerThanImage, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BurnWithFormat" : "Burn"; });

// O_EXCL: the kernel will not let us write to a device somebody holds, and
// says only "busy"; the line names the holder, so that the person knows what
// to close. burn unmounts nothing, and format cannot take what it does not
// unmount; neither touches the device.
struct Holding {
  std::string error;  // why the holder could not be made; "" once it is
  std::string named;  // how the helper should name it
  std::function<void()> release = [] {};
  std::string cannot = "";  // why this kernel cannot have such a holder at all
};

struct BusyCase {
  std::string name;
  bool partitioned;
  bool formatUnmounts;  // format takes it away and goes ahead
  std::function<Holding(const LoopDevice&, const std::string& dir)> hold;
  // The bytes the holder itself leaves alone: swap pages may be written out
  // to any page but the first, the header.
  size_t kept = 16 * kMiB;
};

class BusyDevice : public EndToEnd, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyDevice, LineNamesTheHolderAndTheDeviceIsUntouched) {
  const BusyCase& c = GetParam();
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 16 * kMiB, {.partitioned = c.partitioned});
  Holding held = c.hold(loop, dir.path());
  // Undone before the loop device is detached, whatever the test's outcome.
  struct Release {
    std::function<void()> undo;
    ~Release() { undo(); }
  } release{held.release};
  if (!held.cannot.empty()) {
    std::cout << "step skipped: " << held.cannot << "\n";
    return;
  }
  ASSERT_EQ(held.error, "");
  std::string iso = dir / "disk.iso";
  writeFile(iso, pattern(2 * kMiB, 5));
  const std::string before = readFile(loop.path()).substr(0, c.kept);
  std::vector<std::vector<std::string>> runs{{"burn", iso, loop.path()}};
  if (!c.formatUnmounts) runs.push_back({"format", loop.path()});
  for (const auto& args : runs) {
    Proc p = runHelper(args);
    EXPECT_EQ(p.err, "failed to open device: open " + loop.path() + ": device or resource busy (" +
                         held.named + ")\n")
        << args[0];
    EXPECT_EQ(p.status, 1);
    EXPECT_TRUE(readFile(loop.path()).substr(0, c.kept) == before)
        << args[0] << " changed the device";
  }
}

Holding mountedExt4(const std::string& device, const std::string& at) {
  return {mountExt4(device, at), device + " is mounted on " + at,
          [at] { ::umount(at.c_str()); }};
}

std::string ownName() {
  std::string comm = readFile("/proc/self/comm");
  return comm.substr(0, comm.find('\n'));
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, BusyDevice,
    ::testing::Values(
        BusyCase{"PartitionMounted", true, true,
                 [](const LoopDevice& loop, const std::string& dir) {
                   return mountedExt4(loop.partition(), dir + "/mnt");
                 }},
        BusyCase{"DeviceMounted", false, true,
                 [](const LoopDevice& loop, const std::string& dir) {
                   return mountedExt4(loop.path(), dir + "/mnt");
                 }},
        BusyCase{"Swap", false, false,
                 [](const LoopDevice& loop, const std::string&) {
                   Proc mk = runProcess({"/usr/sbin/mkswap", loop.path()});
                   Proc on = runProcess({"/usr/sbin/swapon", loop.path()});
                   std::string device = loop.path();
                   return Holding{mk.status || on.status ? mk.err + on.err : "",
                                  device + " is in use as swap",
                                  [device] { runProcess({"/usr/sbin/swapoff", device}); }};
                 },
                 4096},
        BusyCase{"DeviceMapper", false, false,
                 [](const LoopDevice& loop, const std::string&) {
                   if (readFile("/proc/misc").find(" device-mapper\n") == std::string::npos) {
                     return Holding{.cannot = "the kernel has no device-mapper"};
                   }
                   std::string name = "qh-busy-" + std::to_string(::getpid());
                   Proc dm = runProcess({"/usr/sbin/dmsetup", "create", name, "--table",
                                         "0 32768 linear " + loop.path() + " 0"});
                   return Holding{dm.status ? "dmsetup: " + dm.err : "",
                                  loop.path() + " is held by /dev/mapper/" + name,
                                  [name] { runProcess({"/usr/sbin/dmsetup", "remove", name}); }};
                 }},
        BusyCase{"OtherProcess", false, false,
                 [](const LoopDevice& loop, const std::string&) {
                   int fd = ::open(loop.path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
                   return Holding{fd < 0 ? "open: " + std::to_string(errno) : "",
                                  loop.path() + " is open in process " +
                                      std::to_string(::getpid()) + " (" + ownName() + ")",
                                  [fd] { ::close(fd); }};
                 }}),
    [](const auto& info) { return info.param.name; });

// A write-protected card, or a device the kernel holds read-only, is refused
// before anything is opened for writing (it used to read "read-only file
// system", as if the file system were at fault); verify only reads, and
// still runs.
class WriteProtected : public EndToEnd,
                       public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(WriteProtected, IsRefusedForWritingAndNothingIsWritten) {
  // losetup's read-only flag ends with the loop device; blockdev --setro's
  // would stay on the node for whoever attaches it next.
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 4 * kMiB, {.extra = {"--read-only"}});
  std::string iso = dir / "disk.iso";
  writeFile(iso, std::string(1 * kMiB, '\0'));
  std::vector<std::string> args = GetParam();
  for (auto& a : args) {
    if (a == "DEVICE") a = loop.path();
    if (a == "ISO") a = iso;
  }
  Proc p = runHelper(args);
  EXPECT_EQ(p.err, "failed to open device: " + loop.path() + " is write-protected\n");
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(readFile(dir / "disk"), std::string(4 * kMiB, '\0'));
  Proc verify = runHelper({"verify", iso, loop.path()});
  EXPECT_EQ(verify.err, "");
  EXPECT_EQ(verify.status, 0);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, WriteProtected,
                         ::testing::Values(std::vector<std::string>{"burn", "ISO", "DEVICE"},
                                           std::vector<std::string>{"burn", "ISO", "DEVICE", "--format"},
                                           std::vector<std::string>{"format", "DEVICE"}),
                         [](const auto& info) {
                           return info.param.size() == 4 ? std::string("BurnWithFormat")
                                                         : info.param[0] == "burn" ? "Burn" : "Format";
                         });

// Two burns on one stick at once: the second finds it locked and leaves it
// to the first. Each image comes through a FIFO that the test keeps open,
// so the winner holds the device for as long as the test wants.
TEST_F(EndToEnd, SecondBurnOnOneDeviceIsRefused) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 8 * kMiB);
  std::array<std::string, 2> images{pattern(4 * kMiB, 21), pattern(4 * kMiB, 22)};
  std::array<std::string, 2> fifos{dir / "a.iso", dir / "b.iso"};
  std::array<std::future<Proc>, 2> runs;
  std::array<int, 2> feeds{};
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(::mkfifo(fifos[i].c_str(), 0600), 0);
    runs[i] = std::async(std::launch::async,
                         [&, i] { return runHelper({"burn", fifos[i], loop.path()}); });
  }
  for (size_t i = 0; i < 2; ++i) {
    feeds[i] = ::open(fifos[i].c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(feeds[i], 0);
  }
  // The loser gives up after its wait for the lock; the winner reads all it
  // is given and then waits for the end of its image, holding the device.
  std::array<std::thread, 2> feeders;
  for (size_t i = 0; i < 2; ++i) {
    feeders[i] = std::thread([&, i] {
      for (size_t at = 0; at < images[i].size();) {
        ssize_t n = ::write(feeds[i], images[i].data() + at, images[i].size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
    });
  }
  size_t loser = 2;
  for (size_t polls = 0; loser == 2 && polls < 300; ++polls) {
    for (size_t i = 0; i < 2; ++i) {
      if (runs[i].wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) loser = i;
    }
  }
  for (size_t i = 0; i < 2; ++i) {
    feeders[i].join();
    ::close(feeds[i]);
  }
  ASSERT_NE(loser, 2u) << "neither burn ended while both images stayed open";
  const size_t winner = 1 - loser;
  Proc lost = runs[loser].get();
  Proc won = runs[winner].get();
  EXPECT_EQ(lost.err, "failed to open device: lock " + loop.path() + ": device or resource busy\n");
  EXPECT_EQ(lost.status, 1);
  EXPECT_EQ(won.err, "");
  EXPECT_EQ(won.status, 0);
  EXPECT_TRUE(readFile(loop.path()).substr(0, 4 * kMiB) == images[winner]);
}

// Started by pkexec for an ordinary user (PKEXEC_UID), the helper lends
// root's rights for a block device only; every other path is opened as
// that user would open it.
class OnBehalfOfUser : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the user may look inside
    writeFile(iso, pattern(2 * kMiB, 31), 0644);
  }
  Proc run(const std::vector<std::string>& args) {
    return runHelper(args, {.path = "/usr/sbin:/usr/bin:/sbin:/bin", .env = {"PKEXEC_UID=65534"}});
  }
  std::string iso = dir / "disk.iso";
};

TEST_F(OnBehalfOfUser, ImageOnlyRootMayReadIsRefused) {
  writeFile(dir / "secret", "root only\n", 0600);
  writeFile(dir / "copy", "", 0666);
  Proc p = run({"burn", dir / "secret", dir / "copy"});
  EXPECT_EQ(p.err, "failed to open iso: open " + dir / "secret" + ": permission denied\n");
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(readFile(dir / "copy"), "");
}

TEST_F(OnBehalfOfUser, FileOwnedByRootIsNotOverwritten) {
  writeFile(dir / "passwd", "root:x:0:0\n", 0644);
  Proc p = run({"burn", iso, dir / "passwd"});
  EXPECT_EQ(p.err, "failed to open device: open " + dir / "passwd" + ": permission denied\n");
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(readFile(dir / "passwd"), "root:x:0:0\n");
}

TEST_F(OnBehalfOfUser, FormatRefusesAnythingButABlockDevice) {
  TempDir shm("/dev/shm");  // passes the "/dev/" test, as a user's own file there would
  ASSERT_EQ(::chmod(shm.path().c_str(), 0755), 0);
  std::string file = shm / "file";
  writeFile(file, std::string(1 * kMiB, 'k'), 0666);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"format", file}, {"burn", iso, file, "--format"}}) {
    Proc p = run(args);
    EXPECT_EQ(p.err, "invalid device path: " + file + "\n");
    EXPECT_EQ(p.status, 1);
  }
  EXPECT_EQ(readFile(file), std::string(1 * kMiB, 'k'));
}

TEST_F(OnBehalfOfUser, BlockDeviceIsWrittenAndVerified) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 4 * kMiB);
  Proc p = run({"burn", iso, loop.path(), "--format"});
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.out, "PROGRESS:50\nPROGRESS:100\n");
  EXPECT_EQ(p.status, 0);
  Proc v = run({"verify", iso, loop.path()});
  EXPECT_EQ(v.err, "");
  EXPECT_EQ(v.status, 0);
}

TEST_F(EndToEnd, BlockDeviceAsImageReportsRealPercentages) {
  ATTACH_LOOP_OR_SKIP(source, dir / "source", 4 * kMiB);
  std::string image = pattern(4 * kMiB, 6);
  writeFile(dir / "target", "");
  {
    std::ofstream s(source.path(), std::ios::binary);
    s.write(image.data(), static_cast<std::streamsize>(image.size()));
  }
  Proc p = runHelper({"burn", source.path(), dir / "target"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "PROGRESS:25\nPROGRESS:50\nPROGRESS:75\nPROGRESS:100\n");
  EXPECT_TRUE(readFile(dir / "target") == image);
}

// A path through the user's own directory could be turned to another file
// between our checks and the tools' own lookups: the tools get the name of
// the device node that was checked and locked instead.
TEST_F(OnBehalfOfUser, ToolsGetTheLockedNodeNotTheUsersLink) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 4 * kMiB);
  TempDir shm("/dev/shm");
  ASSERT_EQ(::chmod(shm.path().c_str(), 0755), 0);
  ASSERT_EQ(::symlink(loop.path().c_str(), (shm / "stick").c_str()), 0);
  StandInTools tools;
  Proc p = runHelper({"format", shm / "stick"}, {.path = tools.path(), .env = {"PKEXEC_UID=65534"}});
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(tools.log(),
            "umount " + loop.path() + "\nmkfs.vfat -I -F 32 " + loop.path() + "\n");
}

// A burn checked against a published SHA-256. The images start with a FAT
// file system, which blkid finds wherever it is whole; the device starts
// out holding another such image, so that the zeros a failed burn leaves,
// and the chunks it wrote after them, both show.
class Checked : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (IsSkipped()) return;
    Proc mk = runProcess({"/usr/sbin/mkfs.vfat", "-C", dir / "fat", "1024"});
    ASSERT_EQ(mk.status, 0) << mk.err;
    const std::string fat = readFile(dir / "fat");
    image = fat + pattern(5 * kMiB + 4096, 7);
    writeFile(iso, image);
    writeFile(other, fat + pattern(5 * kMiB + 4096, 8));
    writeFile(dir / "disk", fat + pattern(7 * kMiB, 9));  // what the device held before
  }
  static std::string sha256(const std::string& path) {
    Proc p = runProcess({"/usr/bin/sha256sum", path});
    return p.out.substr(0, 64);
  }
  static std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }
  // What the device holds, through its page cache (which the helper's
  // writes went through).
  // Short, not a throw, while the device reads shorter than that (a loop
  // device just attached): a throw would leave the feeder thread behind.
  static std::string deviceBytes(const std::string& device, size_t from, size_t len) {
    const std::string all = readFile(device);
    return from < all.size() ? all.substr(from, len) : std::string();
  }

  std::string iso = dir / "disk.img";
  std::string other = dir / "other.img";
  std::string image;
};

struct CheckedCase {
  std::string name;
  std::string source;  // "img" or "xz"
  std::string digest;  // of "img", "xz" or "other", as sha256sum prints it, or "IMG" in capitals
  bool passes;
  friend void PrintTo(const CheckedCase& c, std::ostream* os) { *os << c.name; }
};

class CheckedBurn : public Checked, public ::testing::WithParamInterface<CheckedCase> {};

TEST_P(CheckedBurn, WritesTheFirstChunkOnlyForTheRightImage) {
  const CheckedCase& c = GetParam();
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 16 * kMiB);
  ASSERT_EQ(probe(loop.path(), "TYPE"), "vfat");
  const std::string source = c.source == "xz" ? iso + ".xz" : iso;
  if (c.source == "xz") {
    Proc xz = runProcess({"/usr/bin/xz", "-k", "-0", "-T1", iso});
    ASSERT_EQ(xz.status, 0) << xz.err;
  }
  std::string digest = c.digest == "other" ? sha256(other)
                       : c.digest == "xz"  ? sha256(iso + ".xz")
                                           : sha256(iso);
  if (c.digest == "IMG") digest = upper(digest);

  Proc burn = runHelper({"burn", source, loop.path(), "--sha256=" + digest});
  Proc verify = runHelper({"verify", source, loop.path(), "--sha256=" + digest});
  // Chunks 2 to 7 are written either way; the first only for the right image.
  EXPECT_TRUE(deviceBytes(loop.path(), kMiB, image.size() - kMiB) == image.substr(kMiB));
  if (c.passes) {
    EXPECT_EQ(burn.err, "");
    EXPECT_EQ(burn.status, 0);
    EXPECT_EQ(burn.out, "PROGRESS:16\nPROGRESS:33\nPROGRESS:49\nPROGRESS:66\nPROGRESS:83\nPROGRESS:83\nPROGRESS:100\n");
    EXPECT_TRUE(deviceBytes(loop.path(), 0, kMiB) == image.substr(0, kMiB));
    EXPECT_EQ(probe(loop.path(), "TYPE"), "vfat");
    EXPECT_EQ(verify.err, "");
    EXPECT_EQ(verify.status, 0);
    return;
  }
  std::string is = "SHA-256 is " + sha256(iso);
  if (c.source == "xz") is = "SHA-256 is " + sha256(iso + ".xz") + ", decoded " + sha256(iso);
  const std::string wrong = "wrong image: " + source + ": " + is + ", not " + sha256(other) + "\n";
  EXPECT_EQ(burn.err, wrong);
  EXPECT_EQ(burn.status, 1);
  // No line reaches 100: the held-back chunk was never written.
  EXPECT_FALSE(burn.out.ends_with("PROGRESS:100\n")) << burn.out;
  EXPECT_TRUE(deviceBytes(loop.path(), 0, kMiB) == std::string(kMiB, '\0'));
  EXPECT_EQ(probe(loop.path(), "TYPE"), "");
  // verify blames the image, not the device (which does differ from it).
  EXPECT_EQ(verify.err, wrong);
  EXPECT_EQ(verify.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, CheckedBurn,
    ::testing::Values(CheckedCase{"RightLowerCase", "img", "img", true},
                      CheckedCase{"RightUpperCase", "img", "IMG", true},
                      CheckedCase{"WrongImage", "img", "other", false},
                      CheckedCase{"DecodedImageOfXz", "xz", "img", true},
                      CheckedCase{"FileOfXz", "xz", "xz", true},
                      CheckedCase{"OtherFileThanXz", "xz", "other", false}),
    [](const auto& info) { return info.param.name; });

// A checked burn stopped half-way, by a closed pipe, a signal or a SIGKILL
// nobody can catch, leaves zeros where the device's first chunk was. The
// image comes through a FIFO that gives half of it and then nothing, so
// that the stop comes while the image is being read.
class CheckedBurnStopped : public Checked, public ::testing::WithParamInterface<int> {};

TEST_P(CheckedBurnStopped, LeavesTheFirstChunkZero) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 16 * kMiB);
  ASSERT_EQ(probe(loop.path(), "TYPE"), "vfat");
  const std::string fifo = dir / "download";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::promise<void> stopped;
  std::thread feeder([&, done = stopped.get_future()] {
    int in = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    for (size_t at = 0; in >= 0 && at < 3 * kMiB;) {
      ssize_t n = ::write(in, image.data() + at, 3 * kMiB - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    done.wait();
    if (in >= 0) ::close(in);
  });
  Child helper({"burn", fifo, loop.path(), "--sha256=" + sha256(iso)});
  // Half-way: the second chunk is on the device.
  const bool halfway = eventually(
      [&] { return deviceBytes(loop.path(), kMiB, kMiB) == image.substr(kMiB, kMiB); });
  if (GetParam() == 0) {
    helper.closeOut();
  } else {
    helper.signal(GetParam());
  }
  Proc p = helper.wait();
  stopped.set_value();
  feeder.join();
  ASSERT_TRUE(halfway);
  if (GetParam() == SIGKILL) {
    EXPECT_EQ(p.status, 128 + SIGKILL);
  } else {
    EXPECT_EQ(p.err, GetParam() == 0 ? "burn cancelled: standard output closed\n"
                                     : "burn cancelled: terminated\n");
    EXPECT_EQ(p.status, 1);
  }
  EXPECT_TRUE(deviceBytes(loop.path(), 0, kMiB) == std::string(kMiB, '\0'));
  EXPECT_EQ(probe(loop.path(), "TYPE"), "");
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, CheckedBurnStopped, ::testing::Values(0, SIGTERM, SIGKILL),
                         [](const auto& info) {
                           return info.param == 0         ? std::string("ClosedPipe")
                                  : info.param == SIGTERM ? std::string("Terminated")
                                                          : std::string("Killed");
                         });

}  // namespace
