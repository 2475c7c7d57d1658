// verify: the device compared with the image, through the real binary on
// files, on a loop device whose cache lies, and with faults forced.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "commands.h"
#include "digest.h"
#include "faulty_syscalls.h"
#include "map_fixture.h"
#include "support.h"

namespace {

using namespace testing_support;

struct VerifyCase {
  std::string name;
  std::function<void(const std::string& image, const std::string& device)> setup;
  std::string out;
  std::string err;  // %i stands for the image's path, %d for the device's
};

// A 2.5 MiB image and a device that starts out as an exact copy of it.
class Verify : public ::testing::TestWithParam<VerifyCase> {
 protected:
  TempDir dir{"/dev/shm"};
  std::string image = dir / "disk.iso";
  std::string device = dir / "device";
};

void flip(const std::string& path, size_t at) {
  std::string bytes = readFile(path);
  bytes[at] = static_cast<char>(~bytes[at]);
  writeFile(path, bytes);
}

TEST_P(Verify, ComparesByteForByte) {
  const auto& c = GetParam();
  std::string bytes = pattern(5 * kMiB / 2, 41);
  writeFile(image, bytes);
  writeFile(device, bytes);
  c.setup(image, device);
  Proc p = runHelper({"verify", image, device, "extra"});
  std::string err = c.err;
  for (auto [key, value] : {std::pair{"%i", image}, std::pair{"%d", device}}) {
    for (size_t at; (at = err.find(key)) != std::string::npos;) err.replace(at, 2, value);
  }
  EXPECT_EQ(p.err, err);
  EXPECT_EQ(p.out, c.out);
  EXPECT_EQ(p.status, err.empty() ? 0 : 1);
}

const std::string kAll = "PROGRESS:40\nPROGRESS:80\nPROGRESS:100\n";

INSTANTIATE_TEST_SUITE_P(
    Files, Verify,
    ::testing::Values(
        VerifyCase{"Equal", [](auto&, auto&) {}, kAll, ""},
        VerifyCase{"FirstByteDiffers", [](auto&, auto& d) { flip(d, 0); }, "",
                   "verify failed: %d differs from %i at byte 0\n"},
        VerifyCase{"LastByteDiffers", [](auto&, auto& d) { flip(d, 5 * kMiB / 2 - 1); },
                   "PROGRESS:40\nPROGRESS:80\n",
                   "verify failed: %d differs from %i at byte 2621439\n"},
        VerifyCase{"DifferenceInsideSecondChunk", [](auto&, auto& d) { flip(d, kMiB + 12345); },
                   "PROGRESS:40\n", "verify failed: %d differs from %i at byte 1060921\n"},
        VerifyCase{"DeviceShorter",
                   [](auto&, auto& d) { ASSERT_EQ(::truncate(d.c_str(), 3 * kMiB / 2), 0); },
                   "PROGRESS:40\n",
                   "verify failed: %d ends at byte 1572864, before the end of %i\n"},
        VerifyCase{"DeviceEndsInsideLastBlock",
                   [](auto&, auto& d) { ASSERT_EQ(::truncate(d.c_str(), 5 * kMiB / 2 - 1), 0); },
                   "PROGRESS:40\nPROGRESS:80\n",
                   "verify failed: %d ends at byte 2621439, before the end of %i\n"},
        VerifyCase{"DeviceLongerIsNotLookedAtPastTheImage",
                   [](auto&, auto& d) {
                     writeFile(d, readFile(d) + std::string(kMiB, 'x'));
                   },
                   kAll, ""},
        VerifyCase{"EmptyImage", [](auto& i, auto&) { writeFile(i, ""); }, "", ""},
        VerifyCase{"MissingImage", [](auto& i, auto&) { ::unlink(i.c_str()); }, "",
                   "failed to open iso: open %i: no such file or directory\n"},
        VerifyCase{"MissingDevice", [](auto&, auto& d) { ::unlink(d.c_str()); }, "",
                   "failed to open device: open %d: no such file or directory\n"},
        VerifyCase{"ImageIsDirectory",
                   [](auto& i, auto&) {
                     ::unlink(i.c_str());
                     ASSERT_EQ(::mkdir(i.c_str(), 0755), 0);
                   },
                   "", "read failed: read %i: is a directory\n"},
        VerifyCase{"DeviceIsDirectory",
                   [](auto&, auto& d) {
                     ::unlink(d.c_str());
                     ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
                   },
                   "", "read failed: read %d: is a directory\n"}),
    [](const auto& info) { return info.param.name; });

// verify --bmap, through the binary: only the map's ranges are compared,
// to the byte its blocks give, whatever the device holds around them in the
// blocks it is read in; with --sha256= the image is proven as well.
struct MappedVerifyCase {
  std::string name;
  int64_t blockSize;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  std::string sha256;  // "image" or "other": whose digest --sha256= gives; "" for none
  size_t flip;         // a byte of the device changed after the burn; 0 for none
  std::string err;     // %i stands for the image's path, %d for the device's,
                       // %s for the image's SHA-256, %o for the other's
};

class MappedVerify : public ::testing::TestWithParam<MappedVerifyCase> {};

std::string sha256Of(const std::string& bytes) {
  helper::Hash hash(helper::HashType::Sha256);
  hash.update(bytes);
  return helper::hex(hash.finish());
}

TEST_P(MappedVerify, ComparesTheRangesAloneAndProvesTheImage) {
  const MappedVerifyCase& c = GetParam();
  TempDir dir{"/dev/shm"};
  // Zeros where the map has no range, as in the image a map is made from.
  const std::string full = pattern(3 * kMiB, 46);
  std::string image(full.size(), '\0');
  for (auto [first, last] : c.ranges) {
    const auto begin = static_cast<size_t>(first * c.blockSize);
    const auto end = std::min(static_cast<size_t>((last + 1) * c.blockSize), image.size());
    image.replace(begin, end - begin, full.substr(begin, end - begin));
  }
  const std::string other = pattern(3 * kMiB, 47);
  const helper::BlockMap map = mapOf(image, c.blockSize, c.ranges);
  // The device as a good burn with the map leaves it: around the ranges,
  // what it held before.
  std::string device = afterMappedBurn(pattern(4 * kMiB, 48), image, map);
  if (c.flip != 0) device[c.flip] = static_cast<char>(~device[c.flip]);
  writeFile(dir / "disk.img", image);
  writeFile(dir / "device", device);
  writeFile(dir / "disk.img.bmap", bmapFile(map));
  std::vector<std::string> args{"verify", dir / "disk.img", dir / "device", "--bmap=" + dir / "disk.img.bmap"};
  if (!c.sha256.empty()) args.push_back("--sha256=" + sha256Of(c.sha256 == "image" ? image : other));
  Proc p = runHelper(args);
  std::string err = c.err;
  for (auto [key, value] : {std::pair{"%i", dir / "disk.img"}, std::pair{"%d", dir / "device"},
                            std::pair{"%s", sha256Of(image)}, std::pair{"%o", sha256Of(other)}}) {
    for (size_t at; (at = err.find(key)) != std::string::npos;) err.replace(at, 2, value);
  }
  EXPECT_EQ(p.err, err);
  EXPECT_EQ(p.status, err.empty() ? 0 : 1);
  if (err.empty()) {
    EXPECT_TRUE(p.out.ends_with("PROGRESS:100\n")) << p.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MappedVerify,
    ::testing::Values(
        // Blocks of 512 bytes, ranges that start and end inside a page: the
        // device is read in whole pages, and compared in the ranges alone.
        MappedVerifyCase{"BlocksSmallerThanAPage", 512, {{3, 5}, {2049, 2050}, {4100, 4107}}, "", 0, ""},
        MappedVerifyCase{"BlocksSmallerThanAPageDifferenceNamed", 512, {{2049, 2050}, {4100, 4107}}, "",
                         4100 * 512 + 3, "verify failed: %d differs from %i at byte 2099203\n"},
        MappedVerifyCase{"PublishedDigest", 4096, {{0, 3}, {300, 310}}, "image", 0, ""},
        MappedVerifyCase{"AnotherDigest", 4096, {{0, 3}, {300, 310}}, "other", 0,
                         "wrong image: %i: SHA-256 is %s, not %o\n"},
        MappedVerifyCase{"AnotherDigestOutranksADifference", 4096, {{0, 3}, {300, 310}}, "other",
                         300 * 4096, "wrong image: %i: SHA-256 is %s, not %o\n"}),
    [](const auto& info) { return info.param.name; });

// Faults forced on either side part-way, through the calls verify makes.
class VerifyFault : public ::testing::Test {
 protected:
  void SetUp() override {
    progressFd = ::open((dir / "progress").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(progressFd, 0);
    writeFile(iso, bytes);
    writeFile(device, bytes);
  }
  void TearDown() override { ::close(progressFd); }
  std::string run(FaultySyscalls& sys) {
    return message(helper::verifyCommand(iso, device, {}, {}, {&sys, progressFd}));
  }
  std::string progress() { return readFile(dir / "progress"); }

  TempDir dir{"/dev/shm"};
  std::string iso = dir / "disk.iso";
  std::string device = dir / "device";
  std::string bytes = pattern(3 * kMiB, 42);
  int progressFd = -1;
  FaultySyscalls faulty() { return FaultySyscalls(iso, device, progressFd); }
};

TEST_F(VerifyFault, ReadErrorOnEitherSideNamesThatFile) {
  for (const auto& [side, path] : {std::pair{"iso", iso}, std::pair{"device", device}}) {
    auto sys = faulty();
    sys.onReadOf[side] = onCall(2, {-1, EIO});
    EXPECT_EQ(run(sys), "read failed: read " + path + ": input/output error");
  }
}

// Reads that come back short, on either side and out of step with each
// other, still compare byte n with byte n.
TEST_F(VerifyFault, ShortReadsCompareByOffset) {
  auto sys = faulty();
  sys.onReadOf["iso"] = [](int nth) { return nth % 3 ? std::optional<Fault>{{4096 * 7}} : std::nullopt; };
  sys.onReadOf["device"] = [](int nth) { return nth % 2 ? std::optional<Fault>{{4096 * 5}} : std::nullopt; };
  EXPECT_EQ(run(sys), "success");
  EXPECT_EQ(progress(), "PROGRESS:33\nPROGRESS:66\nPROGRESS:100\n");
  flip(device, 2 * kMiB + 4096 * 5 + 3);
  EXPECT_EQ(run(sys), "verify failed: " + device + " differs from " + iso + " at byte " +
                          std::to_string(2 * kMiB + 4096 * 5 + 3));
}

// With a map only its ranges are read, at their offsets, on both sides: a
// read that comes back short is resumed where it stopped, out of step
// between the two, and one that fails names its file.
TEST_F(VerifyFault, MappedReadsAreResumedAndFailuresNamed) {
  // 12 KiB in the first chunk, 44 KiB in the second, 404 KiB in the third.
  const helper::BlockMap map = mapOf(bytes, 4096, {{1, 3}, {300, 310}, {600, 700}});
  writeFile(dir / "disk.bmap", bmapFile(map));
  helper::Options options;
  options.bmap = dir / "disk.bmap";
  const auto verify = [&](FaultySyscalls& sys) {
    return message(helper::verifyCommand(iso, device, options, {}, {&sys, progressFd}));
  };
  const auto shortReads = [](FaultySyscalls& sys) {
    sys.onReadOf["iso"] = [](int nth) { return nth % 3 ? std::optional<Fault>{{4096}} : std::nullopt; };
    sys.onReadOf["device"] = [](int nth) { return nth % 2 ? std::optional<Fault>{{4096 * 2}} : std::nullopt; };
  };
  {
    auto sys = faulty();
    shortReads(sys);
    EXPECT_EQ(verify(sys), "success");
    EXPECT_EQ(progress(), "PROGRESS:2\nPROGRESS:12\nPROGRESS:100\n");
  }
  const size_t at = 650 * 4096 + 5;
  flip(device, at);
  {
    auto sys = faulty();
    shortReads(sys);
    EXPECT_EQ(verify(sys), "verify failed: " + device + " differs from " + iso + " at byte " +
                               std::to_string(at));
  }
  for (const auto& [side, path] : {std::pair{"iso", iso}, std::pair{"device", device}}) {
    auto sys = faulty();
    sys.onReadOf[side] = onCall(2, {-1, EIO});
    EXPECT_EQ(verify(sys), "read failed: read " + path + ": input/output error") << side;
  }
}

helper::Digest digestOf(const std::string& bytes) {
  helper::Sha256 sha;
  sha.update(bytes);
  return sha.finish();
}

// A checked verify that finds the device different still reads the image to
// its end: the image's own faults and a wrong digest outrank the difference.
struct CheckedVerifyCase {
  std::string name;
  bool rightDigest;
  int failedImageRead;  // the image's read forced to fail, 0 for none
  std::string err;      // %i for the image, %d for the device, %h and %w for the digests
};

class CheckedVerifyFault : public VerifyFault,
                           public ::testing::WithParamInterface<CheckedVerifyCase> {};

TEST_P(CheckedVerifyFault, ReadsTheImageToItsEndBeforeTheDifference) {
  const CheckedVerifyCase& c = GetParam();
  flip(device, 100);
  auto sys = faulty();
  int imageReads = 0;
  sys.onReadOf["iso"] = [&](int nth) {
    ++imageReads;
    return nth == c.failedImageRead ? std::optional<Fault>{{-1, EIO}} : std::nullopt;
  };
  helper::Options options;
  const helper::Digest wrong = digestOf("another image");
  options.sha256 = c.rightDigest ? digestOf(bytes) : wrong;
  std::string expected = c.err;
  const std::pair<std::string, std::string> marks[] = {
      {"%i", iso}, {"%d", device}, {"%h", helper::hex(digestOf(bytes))}, {"%w", helper::hex(wrong)}};
  for (const auto& [mark, text] : marks) {
    for (size_t at; (at = expected.find(mark)) != std::string::npos;) expected.replace(at, 2, text);
  }
  EXPECT_EQ(message(helper::verifyCommand(iso, device, options, {}, {&sys, progressFd})), expected);
  if (c.failedImageRead == 0) {
    EXPECT_EQ(imageReads, 4);  // three chunks and the end
  }
  EXPECT_EQ(progress(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, CheckedVerifyFault,
    ::testing::Values(
        CheckedVerifyCase{"RightImageNamesTheDifference", true, 0,
                          "verify failed: %d differs from %i at byte 100"},
        CheckedVerifyCase{"WrongImageOutranksTheDifference", false, 0,
                          "wrong image: %i: SHA-256 is %h, not %w"},
        CheckedVerifyCase{"ImageReadErrorAfterTheDifference", true, 3,
                          "read failed: read %i: input/output error"}),
    [](const auto& info) { return info.param.name; });

TEST_F(VerifyFault, ClosedProgressPipeCancels) {
  auto sys = faulty();
  sys.onProgress = onCall(1, {-1, EPIPE});
  EXPECT_EQ(run(sys), "verify cancelled: standard output closed");
}

// The point of verify: what the medium holds, not what the page cache
// remembers. The fixture keeps the loop device open, as udev or a desktop's
// disk service would on a real machine, so its cache outlives each run; the
// test then changes one byte of the backing file behind the cache's back.
class VerifyLoop : public ::testing::Test {
 protected:
  static constexpr size_t kAt = 2 * kMiB + 777;

  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root to attach loop devices";
    loop.emplace(dir / "backing", 4 * kMiB);
    if (!loop->error().empty()) GTEST_SKIP() << "needs a loop device: " << loop->error();
    holder = ::open(loop->path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    writeFile(iso, image);
    Proc burn = runHelper({"burn", iso, loop->path()});
    ASSERT_EQ(burn.status, 0) << burn.err;
    ASSERT_TRUE(readFile(loop->path()).substr(0, image.size()) == image);  // fills the cache

    int backing = ::open((dir / "backing").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(backing, 0);
    char changed = static_cast<char>(~image[kAt]);
    ASSERT_EQ(::pwrite(backing, &changed, 1, static_cast<off_t>(kAt)), 1);
    ::close(backing);
    ASSERT_TRUE(readFile(loop->path()).substr(0, image.size()) == image)
        << "the cache no longer hides the change; this test proves nothing here";
  }
  void TearDown() override {
    if (holder >= 0) ::close(holder);
  }
  std::string expected() const {
    return "verify failed: " + loop->path() + " differs from " + iso + " at byte " +
           std::to_string(kAt);
  }

  TempDir dir;
  std::optional<LoopDevice> loop;
  int holder = -1;
  std::string iso = dir / "disk.iso";
  std::string image = pattern(3 * kMiB, 43);
};

TEST_F(VerifyLoop, ReadsTheMediumNotTheCache) {
  Proc p = runHelper({"verify", iso, loop->path()});
  EXPECT_EQ(p.err, expected() + "\n");
  EXPECT_EQ(p.out, "PROGRESS:33\nPROGRESS:66\n");
  EXPECT_EQ(p.status, 1);
}

// Where O_DIRECT is refused, the cache is dropped before reading instead.
TEST_F(VerifyLoop, WithoutDirectReadsDropsTheCacheFirst) {
  struct NoDirect : helper::Syscalls {
    int setStatusFlags(int, int) override {
      errno = EINVAL;
      return -1;
    }
  } sys;
  int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto outcome = helper::verifyCommand(iso, loop->path(), {}, {}, {&sys, sink});
  ::close(sink);
  EXPECT_EQ(message(outcome), expected());
}

// O_DIRECT reads whole blocks: an image that ends inside one, and a device
// that ends before the image, are still compared to the exact byte.
TEST(VerifyDirect, OddSizesOnABlockDevice) {
  if (!isRoot()) GTEST_SKIP() << "needs root to attach loop devices";
  TempDir dir;
  ATTACH_LOOP_OR_SKIP(loop, dir / "backing", 4 * kMiB);
  std::string image = pattern(3 * kMiB + 1000, 44);
  writeFile(dir / "odd.iso", image);
  writeFile(loop.path(), image);
  Proc same = runHelper({"verify", dir / "odd.iso", loop.path()});
  EXPECT_EQ(same.err, "");
  EXPECT_EQ(same.out, "PROGRESS:33\nPROGRESS:66\nPROGRESS:99\nPROGRESS:100\n");
  flip(loop.path(), 3 * kMiB + 999);
  Proc last = runHelper({"verify", dir / "odd.iso", loop.path()});
  EXPECT_EQ(last.err, "verify failed: " + loop.path() + " differs from " + dir / "odd.iso" +
                          " at byte " + std::to_string(3 * kMiB + 999) + "\n");
  std::string big = pattern(5 * kMiB, 45);
  writeFile(dir / "big.iso", big);
  writeFile(loop.path(), big.substr(0, 4 * kMiB));
  Proc shorter = runHelper({"verify", dir / "big.iso", loop.path()});
  EXPECT_EQ(shorter.err, "verify failed: " + loop.path() + " ends at byte " +
                             std::to_string(4 * kMiB) + ", before the end of " + dir / "big.iso" +
                             "\n");
}

}  // namespace
