// backup through the binary, on loop devices the test attaches: a drive
// read back into an image, raw or compressed, that burns back to the same
// bytes, and never a file left under its name (or a temporary one beside
// it) by a refusal, a failure or a cancel. Needs root; skipped elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "support.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

class Backup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root to attach loop devices";
  }
  // What the directory holds, names only, in order: a temporary file left
  // behind shows here.
  std::vector<std::string> listing(const std::string& in) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(in)) names.push_back(e.path().filename());
    std::ranges::sort(names);
    return names;
  }
  TempDir dir;
};

// An ext4 file system with a file on it, burned onto a device by the helper.
void burnExt4(const TempDir& dir, const std::string& device) {
  const std::string tree = dir / "tree";
  fs::create_directory(tree);
  writeFile(tree + "/payload.bin", pattern(3 * kMiB, 7));
  Proc mk = runProcess({"/usr/sbin/mkfs.ext4", "-q", "-d", tree, dir / "fs.img", "12M"});
  ASSERT_EQ(mk.status, 0) << mk.err;
  Proc burn = runHelper({"burn", dir / "fs.img", device});
  ASSERT_EQ(burn.status, 0) << burn.err;
}

struct Format {
  std::string suffix;
  std::vector<std::string> decode;  // the format's own tool, writing the data to stdout
};

class BackupFormat : public Backup, public ::testing::WithParamInterface<Format> {};

TEST_P(BackupFormat, DecodesToTheDeviceAndBurnsBackWithItsDigest) {
  ATTACH_LOOP_OR_SKIP(source, dir / "source", 16 * kMiB);
  ATTACH_LOOP_OR_SKIP(copy, dir / "copy", 16 * kMiB);
  burnExt4(dir, source.path());
  TempDir out;
  const std::string image = out / ("card" + GetParam().suffix);

  Proc p = runHelper({"backup", source.path(), image});
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(lines(p.out).size(), 16U) << p.out;  // a line a chunk
  EXPECT_TRUE(p.out.ends_with("PROGRESS:100\n")) << p.out;
  EXPECT_EQ(listing(out.path()),
            (std::vector<std::string>{"card" + GetParam().suffix, "card" + GetParam().suffix + ".sha256"}));

  const std::string device = readFile(source.path());
  std::vector<std::string> decode = GetParam().decode;
  decode.push_back(image);
  Proc decoded = runProcess(decode);
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_TRUE(decoded.out == device);

  // sha256sum's format, naming the raw image the digest is of.
  const std::string sums = readFile(image + ".sha256");
  Proc sha = runProcess({"/bin/sh", "-c", "sha256sum < \"$0\"", source.path()});
  EXPECT_EQ(sums, sha.out.substr(0, 64) + "  card.img\n");

  Proc burn = runHelper({"burn", image, copy.path(), "--sha256=" + sums.substr(0, 64)});
  EXPECT_EQ(burn.err, "");
  EXPECT_EQ(burn.status, 0);
  EXPECT_TRUE(readFile(copy.path()) == device);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, BackupFormat,
    ::testing::Values(Format{".img", {"/bin/cat"}}, Format{".img.zst", {"/usr/bin/zstd", "-dc"}},
                      Format{".img.xz", {"/usr/bin/xz", "-dc"}},
                      Format{".img.gz", {"/usr/bin/gzip", "-dc"}}),
    [](const auto& info) {
      std::string name = info.param.suffix.substr(1);
      std::ranges::replace(name, '.', '_');
      return name;
    });

// sha256sum checks the digest file against the image, a name it must
// escape included.
TEST_F(Backup, DigestFilePassesSha256sum) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 2 * kMiB);
  TempDir out;
  for (const std::string name : {"plain.img", "back\\slash.img"}) {
    Proc p = runHelper({"backup", loop.path(), out / name});
    ASSERT_EQ(p.status, 0) << p.err;
    Proc check = runProcess({"/usr/bin/sha256sum", "-c", "--strict", name + ".sha256"},
                            {.cwd = out.path()});
    EXPECT_EQ(check.status, 0) << name << ": " << check.out << check.err;
  }
}

// A megabyte of zeros is left a hole in a raw image, which still ends where
// the drive does when its last megabyte is zeros too.
TEST_F(Backup, RawImageLeavesZerosAsHoles) {
  std::string disk(8 * kMiB, '\0');
  const std::string data = pattern(kMiB + 512, 3);
  disk.replace(2 * kMiB, data.size(), data);  // the third megabyte, a sector of the fourth
  writeFile(dir / "disk", disk);
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 8 * kMiB);
  TempDir out;
  Proc p = runHelper({"backup", loop.path(), out / "card.img"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_TRUE(readFile(out / "card.img") == disk);
  struct stat st{};
  ASSERT_EQ(::stat((out / "card.img").c_str(), &st), 0);
  // The two megabytes with data and the last one, of eight.
  EXPECT_LT(st.st_blocks * 512, 4 * static_cast<int64_t>(kMiB)) << st.st_blocks;
}

// --size=partitions ends where the last partition does, whatever the table.
struct Table {
  std::string name;
  std::string text;  // as sfdisk reads it
  int64_t endSector;
};

class BackupPartitions : public Backup, public ::testing::WithParamInterface<Table> {};

TEST_P(BackupPartitions, EndsAtTheLastPartition) {
  const std::string backing = dir / "disk";
  writeFile(backing, "");
  ASSERT_EQ(::truncate(backing.c_str(), 32 * kMiB), 0);
  const std::string& table = GetParam().text;
  Proc sf = runProcess({"/bin/sh", "-c", "printf '%s' \"$1\" | sfdisk -q \"$0\"", backing, table},
                       {.path = "/usr/sbin:/usr/bin:/sbin:/bin"});
  ASSERT_EQ(sf.status, 0) << sf.err;
  ATTACH_LOOP_OR_SKIP(loop, backing, 32 * kMiB);
  const std::string image = dir / "parts.img";

  Proc p = runHelper({"backup", loop.path(), image, "--size=partitions"});
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.status, 0);
  const int64_t end = GetParam().endSector * 512;
  EXPECT_EQ(readFile(image), readFile(loop.path()).substr(0, end));
}

// Two partitions, the second ending at 9 MiB + 512 bytes, an odd end; and
// logical partitions, whose chain of tables the reader follows on its own
// through the drive: the extended partition that holds them is the table's
// too, and ends last.
INSTANTIATE_TEST_SUITE_P(
    Tables, BackupPartitions,
    ::testing::Values(
        Table{"dos", "label: dos\nstart=2048, size=4096\nstart=8192, size=10241\n", 8192 + 10241},
        Table{"gpt", "label: gpt\nstart=2048, size=4096\nstart=8192, size=10241\n", 8192 + 10241},
        Table{"logical",
              "label: dos\nstart=2048, size=4096\nstart=8192, size=40000, type=5\n"
              "start=10240, size=4096\nstart=16384, size=12345\n",
              8192 + 40000}),
    [](const ::testing::TestParamInfo<Table>& info) { return info.param.name; });

TEST_F(Backup, PartitionsOfADeviceWithoutATableAreRefused) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 4 * kMiB);
  Proc p = runHelper({"backup", loop.path(), dir / "x.img", "--size=partitions"});
  EXPECT_EQ(p.err, "failed to read partitions: " + loop.path() + ": no partition table\n");
  EXPECT_EQ(p.status, 1);
  EXPECT_FALSE(exists(dir / "x.img"));
}

// Refusals come before anything is read or made, and leave what was there.
struct Refusal {
  std::string name;
  std::function<std::vector<std::string>(const std::string& device, const TempDir& dir)> args;
  std::function<std::string(const std::string& device, const TempDir& dir)> err;
};

class BackupRefused : public Backup, public ::testing::WithParamInterface<Refusal> {};

TEST_P(BackupRefused, LeavesTheDirectoryAsItWas) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 4 * kMiB);
  TempDir out;
  writeFile(out / "old.img", "kept\n");
  writeFile(out / "taken.img.sha256", "kept too\n");
  const auto before = listing(out.path());
  Proc p = runHelper(GetParam().args(loop.path(), out));
  EXPECT_EQ(p.err, GetParam().err(loop.path(), out) + "\n");
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(listing(out.path()), before);
  EXPECT_EQ(readFile(out / "old.img"), "kept\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackupRefused,
    ::testing::Values(
        Refusal{"ExistingImage",
                [](const std::string& d, const TempDir& o) {
                  return std::vector<std::string>{"backup", d, o / "old.img"};
                },
                [](const std::string&, const TempDir& o) {
                  return "failed to create image: " + o / "old.img" + " exists";
                }},
        Refusal{"ExistingDigest",
                [](const std::string& d, const TempDir& o) {
                  return std::vector<std::string>{"backup", d, o / "taken.img"};
                },
                [](const std::string&, const TempDir& o) {
                  return "failed to create image: " + o / "taken.img.sha256" + " exists";
                }},
        Refusal{"Bzip2ByName",
                [](const std::string& d, const TempDir& o) {
                  return std::vector<std::string>{"backup", d, o / "new.img.bz2"};
                },
                [](const std::string&, const TempDir& o) {
                  return "failed to create image: " + o / "new.img.bz2" +
                         ": cannot write bzip2 data (.xz, .zst, .gz or uncompressed)";
                }},
        Refusal{"ZipByName",
                [](const std::string& d, const TempDir& o) {
                  return std::vector<std::string>{"backup", d, o / "new.ZIP"};
                },
                [](const std::string&, const TempDir& o) {
                  return "failed to create image: " + o / "new.ZIP" +
                         ": cannot write a zip archive (.xz, .zst, .gz or uncompressed)";
                }},
        Refusal{"MalformedSize",
                [](const std::string& d, const TempDir& o) {
                  return std::vector<std::string>{"backup", d, o / "new.img", "--size=all"};
                },
                [](const std::string&, const TempDir&) {
                  return std::string("usage: --size= takes partitions, not --size=all");
                }}),
    [](const auto& info) { return info.param.name; });

TEST_F(Backup, DeviceMountedReadWriteIsRefusedWithItsHolder) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 16 * kMiB);
  ASSERT_EQ(mountExt4(loop.path(), dir / "mnt"), "");
  Proc p = runHelper({"backup", loop.path(), dir / "x.img"});
  EXPECT_EQ(p.err, "failed to open device: " + loop.path() +
                       " has a file system mounted read-write (" + loop.path() +
                       " is mounted on " + dir / "mnt" + ")\n");
  EXPECT_EQ(p.status, 1);
  EXPECT_FALSE(exists(dir / "x.img"));

  // Mounted read-only, it holds still: its image is consistent.
  Proc ro = runProcess({"/usr/bin/mount", "-o", "remount,ro", dir / "mnt"});
  ASSERT_EQ(ro.status, 0) << ro.err;
  Proc q = runHelper({"backup", loop.path(), dir / "x.img"});
  EXPECT_EQ(q.err, "");
  EXPECT_EQ(q.status, 0);
}

// Started by pkexec for an ordinary user: the files are theirs, and a
// directory they cannot write is refused.
TEST_F(Backup, FilesAreTheCallersAndTheirRightsDecide) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 4 * kMiB);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string theirs = dir / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const ProcOptions asUser{.path = "/usr/sbin:/usr/bin:/sbin:/bin", .env = {"PKEXEC_UID=65534"}};

  for (const std::string name : {"card.img", "card.img.zst"}) {
    Proc p = runHelper({"backup", loop.path(), theirs + "/" + name}, asUser);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.status, 0);
    for (const std::string& file : {name, name + ".sha256"}) {
      struct stat st {};
      ASSERT_EQ(::stat((theirs + "/" + file).c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_uid, 65534U) << file;
      EXPECT_EQ(st.st_gid, 65534U) << file;
    }
  }

  Proc p = runHelper({"backup", loop.path(), dir / "card.img"}, asUser);
  EXPECT_EQ(p.err, "failed to create image: create " + dir / "card.img" + ": permission denied\n");
  EXPECT_EQ(p.status, 1);
  EXPECT_FALSE(exists(dir / "card.img"));
}

// A cancel half-way, by a signal or by a front end that closed our output,
// leaves neither the image nor its temporary file, and no compressor.
class BackupCancelled : public Backup, public ::testing::WithParamInterface<int> {};

TEST_P(BackupCancelled, LeavesNoFile) {
  ATTACH_LOOP_OR_SKIP(loop, dir / "disk", 64 * kMiB);
  // Data xz takes its time over.
  Proc fill = runProcess({"/bin/dd", "if=/dev/urandom", "of=" + loop.path(), "bs=1M", "count=64",
                          "status=none", "oflag=direct"});
  ASSERT_EQ(fill.status, 0) << fill.err;
  TempDir out;
  Child c({"backup", loop.path(), out / "card.img.xz"});
  EXPECT_TRUE(c.readLine().starts_with("PROGRESS:"));
  const pid_t compressor = firstChild(c.pid());
  if (GetParam() == 0) {
    c.closeOut();
  } else {
    c.signal(GetParam());
  }
  Proc p = c.wait();
  EXPECT_EQ(p.err, GetParam() == 0 ? "backup cancelled: standard output closed\n"
                                   : "backup cancelled: terminated\n");
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(listing(out.path()), std::vector<std::string>{});
  ASSERT_GT(compressor, 0);
  EXPECT_TRUE(eventually([&] { return !isRunning(compressor); }));
}

INSTANTIATE_TEST_SUITE_P(Ways, BackupCancelled, ::testing::Values(0, SIGTERM),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("OutputClosed")
                                                  : std::string("Signal");
                         });

// A card whose block at 5 MiB + 8 KiB cannot be read: the message names
// that byte, and no file is left.
TEST_F(Backup, ReadErrorNamesItsOffsetAndLeavesNoFile) {
  constexpr int64_t kBad = 5 * kMiB + 8192;
  SlowStick stick(SLOWDEV_BIN, dir.path(), 8 * kMiB, {"--fail-reads-at", std::to_string(kBad)});
  if (!stick.error().empty()) GTEST_SKIP() << "needs the FUSE device: " << stick.error();
  TempDir out;
  for (const std::string name : {"card.img", "card.img.zst"}) {
    Proc p = runHelper({"backup", stick.path(), out / name});
    EXPECT_EQ(p.err, "read failed: read " + stick.path() + ": input/output error at byte " +
                         std::to_string(kBad) + "\n");
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(lines(p.out).size(), 5U) << p.out;  // the chunks before it
    EXPECT_EQ(listing(out.path()), std::vector<std::string>{});
  }
}

}  // namespace
