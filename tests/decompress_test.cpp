// Compressed images through the real binary, made with the real xz, zstd,
// gzip and bzip2: what is decompressed and what is not, the progress lines,
// broken files, and the decompressor process itself while it runs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "support.h"

namespace {

using namespace testing_support;

// Runs `script` with IN and OUT set, through the shell, for the tools' own
// redirections.
void shell(const std::string& script, const std::string& in, const std::string& out) {
  Proc p = runProcess({"/bin/sh", "-c", "IN=\"$1\" OUT=\"$2\"; " + script, "sh", in, out});
  ASSERT_EQ(p.status, 0) << script << ": " << p.err;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Lines that never go back and end at 100: progress of an image whose size
// is not stated, counted in compressed bytes.
void expectRisingTo100(const std::string& out, size_t count) {
  auto got = lines(out);
  ASSERT_EQ(got.size(), count) << out;
  int last = 0;
  for (const auto& line : got) {
    ASSERT_TRUE(line.starts_with("PROGRESS:")) << line;
    const int percent = std::stoi(line.substr(9));
    EXPECT_GE(percent, last) << out;
    EXPECT_LE(percent, 100) << out;
    last = percent;
  }
  EXPECT_EQ(got.back(), "PROGRESS:100");
}

struct Format {
  std::string name;
  std::string suffix;
  std::string compress;  // shell: IN to OUT
  bool statesSize;       // the file says how large its data is
};

std::string formatName(const ::testing::TestParamInfo<Format>& info) { return info.param.name; }

const std::vector<Format> kFormats{
    // Blocks of 1 MiB with their sizes in their headers: decoded in parallel.
    {"XzMultiBlock", ".xz", "xz -T0 --block-size=1MiB -c \"$IN\" > \"$OUT\"", true},
    {"Zstd", ".zst", "zstd -q --content-size -c \"$IN\" > \"$OUT\"", true},
    {"ZstdWithoutSize", ".zst", "zstd -q --no-content-size -c \"$IN\" > \"$OUT\"", false},
    {"Gzip", ".gz", "gzip -c \"$IN\" > \"$OUT\"", false},
    {"Bzip2", ".bz2", "bzip2 -c \"$IN\" > \"$OUT\"", false},
};

class Compressed : public ::testing::TestWithParam<Format> {
 protected:
  // `data` compressed into image().
  void make(const std::string& data) {
    writeFile(dir / "plain", data);
    shell(GetParam().compress, dir / "plain", image());
  }
  std::string image() const { return dir / ("disk" + GetParam().suffix); }
  TempDir dir;
  std::string device = dir / "device";
};

TEST_P(Compressed, BurnsAndVerifiesTheDecompressedData) {
  // The data may end inside a chunk or with one: either way the last line
  // is 100, and comes with the last chunk.
  struct Size {
    size_t bytes;
    std::string stated;  // the lines where the size is stated
  };
  std::string data;
  for (const auto& size : {Size{2 * kMiB, "PROGRESS:50\nPROGRESS:100\n"},
                           Size{5 * kMiB / 2, "PROGRESS:40\nPROGRESS:80\nPROGRESS:100\n"}}) {
    SCOPED_TRACE(size.bytes);
    data = pattern(size.bytes, 3);
    make(data);
    writeFile(device, "");
    Proc burn = runHelper({"burn", image(), device});
    EXPECT_EQ(burn.err, "");
    EXPECT_EQ(burn.status, 0);
    EXPECT_TRUE(readFile(device) == data);
    Proc verify = runHelper({"verify", image(), device});
    EXPECT_EQ(verify.err, "");
    EXPECT_EQ(verify.status, 0);
    for (const Proc* p : {&burn, &verify}) {
      if (GetParam().statesSize) {
        EXPECT_EQ(p->out, size.stated);
      } else {
        expectRisingTo100(p->out, lines(size.stated).size());
      }
    }
  }
  // One byte changed on the device is found where it is.
  std::string changed = data;
  changed[2 * kMiB + 5] ^= 1;
  writeFile(device, changed);
  Proc differs = runHelper({"verify", image(), device});
  EXPECT_EQ(differs.err, "verify failed: " + device + " differs from " + image() + " at byte " +
                             std::to_string(2 * kMiB + 5) + "\n");
  EXPECT_EQ(differs.status, 1);
}

// Several members, frames or streams one after the other are one image, as
// the tools themselves decompress them.
TEST_P(Compressed, ConcatenatedPartsAreOneImage) {
  const std::string first = pattern(kMiB + 1000, 4);
  const std::string second = pattern(kMiB / 2, 5);
  writeFile(dir / "first", first);
  writeFile(dir / "second", second);
  shell(GetParam().compress, dir / "first", dir / "first.c");
  shell(GetParam().compress, dir / "second", dir / "second.c");
  writeFile(image(), readFile(dir / "first.c") + readFile(dir / "second.c"));
  writeFile(device, "");
  Proc p = runHelper({"burn", image(), device});
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.status, 0);
  EXPECT_TRUE(readFile(device) == first + second);
  if (GetParam().statesSize) {
    EXPECT_EQ(p.out, "PROGRESS:66\nPROGRESS:100\n");
  } else {
    expectRisingTo100(p.out, 2);
  }
}

// A broken file fails with one line, after the chunks decoded before the
// fault: each line printed stands for a chunk that is on the device, and the
// device holds nothing but the image's own data.
TEST_P(Compressed, BrokenFileFailsWithOneLineAfterTrueChunks) {
  const std::string data = pattern(4 * kMiB, 6);
  make(data);
  const std::string whole = readFile(image());
  struct Damage {
    std::string what;
    std::string bytes;
    std::string message;
  };
  std::string tail = whole;
  // The last bytes are the trailer: the end of stream marker and checksum.
  tail[tail.size() - 2] ^= 0x55;
  for (const auto& d : {Damage{"truncated", whole.substr(0, whole.size() / 2),
                               "unexpected end of compressed data"},
                        Damage{"corrupt trailer", tail, "compressed data is corrupt"}}) {
    SCOPED_TRACE(d.what);
    writeFile(image(), d.bytes);
    writeFile(device, "");
    Proc p = runHelper({"burn", image(), device});
    EXPECT_EQ(p.err, "read failed: read " + image() + ": " + d.message + "\n");
    EXPECT_EQ(p.status, 1);
    const std::string written = readFile(device);
    // Only whole chunks: the one the fault cut short is not written.
    EXPECT_EQ(written.size(), lines(p.out).size() * kMiB) << p.out;
    EXPECT_EQ(p.out.find("PROGRESS:100"), std::string::npos) << p.out;
    EXPECT_TRUE(written == data.substr(0, written.size()));
    if (d.what == "truncated") {
      EXPECT_GE(lines(p.out).size(), 1U) << "nothing before the fault";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, Compressed, ::testing::ValuesIn(kFormats), formatName);

// Only a name and a magic number that agree make an image compressed.
TEST(NotCompressed, NameOrMagicAloneIsCopiedAsItIs) {
  TempDir dir;
  writeFile(dir / "data", pattern(kMiB, 7));
  shell("xz -c \"$IN\" > \"$OUT\"", dir / "data", dir / "xz.iso");
  const std::string xz = readFile(dir / "xz.iso");
  writeFile(dir / "plain.gz", "not gzip at all\n");
  writeFile(dir / "short.xz", "\xFD");
  for (const std::string name : {"xz.iso", "plain.gz", "short.xz"}) {
    SCOPED_TRACE(name);
    writeFile(dir / "device", "");
    Proc p = runHelper({"burn", dir / name, dir / "device"});
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.status, 0);
    EXPECT_TRUE(readFile(dir / "device") == readFile(dir / name));
  }
}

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
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // another user may look inside
    shell("head -c 64M /dev/zero | gzip -c > \"$OUT\"", "", image);
    ASSERT_EQ(::chmod(image.c_str(), 0644), 0);
    ASSERT_GE(fifo.fd(), 0);
  }
  // The helper's one child, once it has put itself in its sandbox; -1 if
  // none did within ten seconds.
  static pid_t sandboxedChild(pid_t helper) {
    const std::string children =
        "/proc/" + std::to_string(helper) + "/task/" + std::to_string(helper) + "/children";
    for (int tries = 0; tries < 1000; ++tries) {
      std::istringstream in(readFile(children));
      if (pid_t child = 0; in >> child && status(child, "Seccomp") == "2") return child;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  // A field of /proc/<pid>/status, tabs turned to spaces.
  static std::string status(pid_t pid, const std::string& field) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(field + ":")) {
        std::string value = line.substr(field.size() + 1);
        std::replace(value.begin(), value.end(), '\t', ' ');
        const size_t start = value.find_first_not_of(' ');
        return start == std::string::npos ? "" : value.substr(start);
      }
    }
    return "";
  }
  static size_t descriptors(pid_t pid) {
    Proc ls = runProcess({"/bin/ls", "/proc/" + std::to_string(pid) + "/fd"});
    return lines(ls.out).size();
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
    EXPECT_EQ(status(child, "Uid"), run.ids);
    EXPECT_EQ(status(child, "Gid"), run.ids);
    if (run.env.empty()) {
      EXPECT_EQ(status(child, "Groups"), "");
    }
    EXPECT_EQ(status(child, "CapEff"), "0000000000000000");
    EXPECT_EQ(status(child, "CapPrm"), "0000000000000000");
    EXPECT_EQ(status(child, "NoNewPrivs"), "1");
    EXPECT_EQ(status(child, "Seccomp"), "2");  // a filter
    EXPECT_EQ(descriptors(child), 2U);
    helper.closeOut();
    drain();
    Proc p = helper.wait();
    EXPECT_EQ(p.err, "burn cancelled: standard output closed\n");
    EXPECT_TRUE(endsSoon(child));
  }
}

TEST_F(Stalled, KilledDecompressorIsAReadFailure) {
  Child helper({"burn", image, device});
  const pid_t child = sandboxedChild(helper.pid());
  ASSERT_GT(child, 0);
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

// An xz image written to a loop device and read back from it.
TEST(CompressedOnLoopDevice, BurnsAndVerifies) {
  TempDir dir;
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 8 * kMiB);
  const std::string data = pattern(3 * kMiB, 8);
  writeFile(dir / "data", data);
  shell("xz -T0 --block-size=1MiB -c \"$IN\" > \"$OUT\"", dir / "data", dir / "disk.img.xz");
  Proc burn = runHelper({"burn", dir / "disk.img.xz", loop.path()});
  EXPECT_EQ(burn.err, "");
  EXPECT_EQ(burn.out, "PROGRESS:33\nPROGRESS:66\nPROGRESS:100\n");
  EXPECT_EQ(burn.status, 0);
  Proc verify = runHelper({"verify", dir / "disk.img.xz", loop.path()});
  EXPECT_EQ(verify.err, "");
  EXPECT_EQ(verify.status, 0);
  EXPECT_TRUE(readFile(loop.path()).substr(0, data.size()) == data);
}

}  // namespace
