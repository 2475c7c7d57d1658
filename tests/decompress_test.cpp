// Compressed images through the real binary, made with the real xz, zstd,
// gzip, bzip2 and zip: what is decompressed and what is not, the progress
// lines, broken files. The decompressor process itself: decoder_process_test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "digest.h"
#include "support.h"

namespace {

using namespace testing_support;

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

// A name as a line shows it: a line feed in it is written out, so that the
// message stays one line.
std::string shownName(const std::string& name) {
  std::string shown;
  for (char c : name) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
  return shown;
}

// A gzip member of whole chunks whose checksum fails: the failure shows only
// after the last chunk has been decoded in full. That chunk must not be
// written or get its line, as if the image had been good so far.
struct ChunkEndCase {
  std::string name;
  size_t chunks;    // the member's data, in whole chunks
  size_t flip;      // the byte flipped, counted from the end: 8 to 5 are the CRC
  size_t reported;  // chunks written, each with its line
  std::string file = "disk.img.gz";
  friend void PrintTo(const ChunkEndCase& c, std::ostream* os) { *os << c.name; }
};

class FailureAtAChunkEnd : public ::testing::TestWithParam<ChunkEndCase> {};

TEST_P(FailureAtAChunkEnd, ComesBeforeThatChunk) {
  const ChunkEndCase& c = GetParam();
  TempDir dir;
  const std::string data = pattern(c.chunks * kMiB, 12);
  const std::string image = dir / c.file;
  writeFile(dir / "data", data);
  Proc gzip = runProcess({"/bin/sh", "-c", "gzip -c \"$0\" > \"$1\"", dir / "data", image});
  ASSERT_EQ(gzip.status, 0) << gzip.err;
  std::string bytes = readFile(image);
  bytes[bytes.size() - c.flip] ^= 0x01;
  writeFile(image, bytes);
  writeFile(dir / "device", "");
  Proc p = runHelper({"burn", image, dir / "device"});
  // A fault before the first chunk is handed over refuses the image itself.
  const std::string context = c.reported == 0 ? "failed to open iso: " : "read failed: read ";
  EXPECT_EQ(p.err, context + shownName(image) + ": compressed data is corrupt\n");
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(static_cast<size_t>(std::count(p.out.begin(), p.out.end(), '\n')), c.reported)
      << p.out;
  EXPECT_TRUE(readFile(dir / "device") == data.substr(0, c.reported * kMiB));
}

INSTANTIATE_TEST_SUITE_P(
    Gzip, FailureAtAChunkEnd,
    ::testing::Values(ChunkEndCase{"CrcAfterOneChunk", 1, 8, 0},
                      ChunkEndCase{"CrcAfterTwoChunks", 2, 5, 1},
                      // Damaged data found while reading: its line names the image escaped.
                      ChunkEndCase{"LineFeedInName", 2, 5, 1, "a\nb.img.gz"}),
    [](const auto& info) { return info.param.name; });

// The files people download, as their formats' own tools read them: each is
// decoded whole, whatever tool made it and however its name is written.
struct Variant {
  std::string name;
  std::string file;      // the image's name
  std::string compress;  // shell: IN to OUT
};

class RealWorld : public ::testing::TestWithParam<Variant> {};

TEST_P(RealWorld, DecodesAsItsFormatsToolsDo) {
  TempDir dir;
  const std::string data = pattern(5 * kMiB / 2, 11);
  writeFile(dir / "plain", data);
  const std::string image = dir / GetParam().file;
  shell(GetParam().compress, dir / "plain", image);
  writeFile(dir / "device", "");
  Proc burn = runHelper({"burn", image, dir / "device"});
  EXPECT_EQ(burn.err, "");
  EXPECT_EQ(burn.status, 0);
  EXPECT_TRUE(readFile(dir / "device") == data) << "device holds " << readFile(dir / "device").size();
  if (!burn.out.empty()) expectRisingTo100(burn.out, 3);
  Proc verify = runHelper({"verify", image, dir / "device"});
  EXPECT_EQ(verify.err, "");
  EXPECT_EQ(verify.status, 0);
}

const std::string kZeros512 = "head -c 512 /dev/zero >> \"$OUT\"";
// A skippable frame: its magic number, the length of what follows, that many bytes.
const std::string kSkippable = R"(printf '\120\052\115\030\004\000\000\000skip' > "$OUT"; )";

INSTANTIATE_TEST_SUITE_P(
    Variants, RealWorld,
    ::testing::ValuesIn(std::vector<Variant>{
        {"Pzstd", "disk.img.zst", "pzstd -q -p2 -c \"$IN\" > \"$OUT\""},
        {"ZstdAfterSkippableFrame", "disk.img.zst", kSkippable + "zstd -q -c \"$IN\" >> \"$OUT\""},
        {"ZstdSkippableBetweenFrames", "disk.img.zst",
         "zstd -q -c \"$IN\" > \"$OUT\"; printf '\\137\\052\\115\\030\\000\\000\\000\\000' >> \"$OUT\""},
        {"UpperCaseXz", "UP.IMG.XZ", "xz -c \"$IN\" > \"$OUT\""},
        {"MixedCaseGzip", "x.Img.Gz", "gzip -c \"$IN\" > \"$OUT\""},
        {"Pigz", "disk.img.gz", "pigz -c \"$IN\" > \"$OUT\""},
        {"Lbzip2", "disk.img.bz2", "lbzip2 -c \"$IN\" > \"$OUT\""},
        {"GzipZeroPadded", "disk.img.gz", "gzip -c \"$IN\" > \"$OUT\"; " + kZeros512},
        {"Bzip2ZeroPadded", "disk.img.bz2", "bzip2 -c \"$IN\" > \"$OUT\"; " + kZeros512},
        {"XzStreamPadding", "disk.img.xz", "xz -c \"$IN\" > \"$OUT\"; head -c 8 /dev/zero >> \"$OUT\""},
        // The last of the sixteen skippable magic numbers, 0x184D2A5F, first.
        {"ZstdAfterLastSkippableMagic", "disk.img.zst",
         R"(printf '\137\052\115\030\004\000\000\000skip' > "$OUT"; zstd -q -c "$IN" >> "$OUT")"},
    }),
    [](const auto& info) { return info.param.name; });

// A name that promises a format is held to it: content that is not that
// format fails before the device is touched (no byte written, no format run
// with --format), and other trailing bytes than zeros are corrupt data.
struct Refused {
  std::string name;
  std::string file;
  std::string make;  // shell: IN (1 MiB of data) to OUT
  std::string reason;
  bool beforeDevice;  // refused while opening the image
};

class RefusedImage : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedImage, FailsWithItsLineAndLeavesTheDeviceAlone) {
  TempDir dir;
  TempDir devDir("/dev/shm");
  StandInTools tools;
  writeFile(dir / "plain", pattern(kMiB, 12));
  const std::string image = dir / GetParam().file;
  shell(GetParam().make, dir / "plain", image);
  const std::string device = devDir / "device";
  const std::string before = pattern(2 * kMiB, 13);
  writeFile(device, before);
  std::vector<std::string> args{"burn", image, device};
  if (GetParam().beforeDevice) args.push_back("--format");
  const auto start = std::chrono::steady_clock::now();
  Proc p = runHelper(args, {.path = tools.searchPath()});
  // At once, and without taking what the file asks for first.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
#if !defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer resident size is the sanitizer's (its shadow, and
  // the test process's own peak, which a spawned process inherits there).
  EXPECT_LT(p.maxRssKiB, 200 * 1024) << "the helper or its decoder took " << p.maxRssKiB << " KiB";
#endif
  const std::string context = GetParam().beforeDevice ? "failed to open iso: " : "read failed: read ";
  EXPECT_EQ(p.err, context + shownName(image) + ": " + GetParam().reason + "\n");
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "");
  EXPECT_TRUE(readFile(device) == before) << "the device was written";
  if (GetParam().beforeDevice) {
    EXPECT_EQ(tools.log(), "(nothing ran)");
  }
}

const std::string kErrorPage = "echo '<html>404 Not Found</html>' > \"$OUT\"";
const std::string kFlipByte100 =
    "printf '\\377' | dd of=\"$OUT\" bs=1 seek=100 conv=notrunc status=none";
// Sets the dictionary of the first block's LZMA2 filter to the code that
// follows (37: 1.5 GiB, 40: 4 GiB - 1) and the block header's CRC32 to match.
const std::string kXzDictionary = R"(python3 -c 'import struct, sys, zlib
f = bytearray(open(sys.argv[1], "rb").read())
size, flags, at = (f[12] + 1) * 4, f[13], 14
for present in (flags & 0x40, flags & 0x80):
    while present and f[at] & 0x80: at += 1
    at += 1 if present else 0
assert f[at] == 0x21 and f[at + 1] == 1
f[at + 2] = int(sys.argv[2])
f[12 + size - 4:12 + size] = struct.pack("<I", zlib.crc32(f[12:12 + size - 4]))
open(sys.argv[1], "wb").write(f)' "$OUT" )";

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedImage,
    ::testing::ValuesIn(std::vector<Refused>{
        {"ErrorPageXz", "x.img.xz", kErrorPage, "not xz data", true},
        {"ErrorPageZstd", "x.img.zst", kErrorPage, "not zstd data", true},
        {"ErrorPageGzip", "x.img.gz", kErrorPage, "not gzip data", true},
        {"ErrorPageBzip2", "x.img.bz2", kErrorPage, "not bzip2 data", true},
        {"ErrorPageZip", "x.img.zip", kErrorPage, "not a zip archive", true},
        {"EmptyXz", "empty.XZ", ": > \"$OUT\"", "not xz data", true},
        {"XzUnderGzipName", "x.img.gz", "xz -c \"$IN\" > \"$OUT\"", "not gzip data", true},
        // One chunk of data, then the fault: shown before the device is touched.
        {"GzipTrailingGarbage", "x.img.gz",
         "gzip -c \"$IN\" > \"$OUT\"; head -c 512 /dev/zero | tr '\\0' 'x' >> \"$OUT\"",
         "compressed data is corrupt", true},
        {"Bzip2TrailingGarbage", "x.img.bz2",
         "bzip2 -c \"$IN\" > \"$OUT\"; head -c 512 /dev/zero | tr '\\0' 'x' >> \"$OUT\"",
         "compressed data is corrupt", true},
        {"LineFeedInName", "a\nb.img.xz", kErrorPage, "not xz data", true},
        // What the decoder finds only once it starts still comes before the device.
        {"XzCorruptFirstBlock", "x.img.xz", "xz -c \"$IN\" > \"$OUT\"; " + kFlipByte100,
         "compressed data is corrupt", true},
        {"Deflate64Zip", "x.img.zip", "cd \"$(dirname \"$OUT\")\" && yes quilmora | head -c 2M > d.img && "
         "7z a -tzip -mm=Deflate64 \"$OUT\" d.img > /dev/null", "unsupported compression options", true},
        // Files asking for more memory than the decoder may have.
        {"XzDictionaryOf1536MiB", "x.img.xz", "xz -c \"$IN\" > \"$OUT\"; " + kXzDictionary + "37",
         "needs 1537 MiB of memory to decode, more than the 1024 MiB allowed", true},
        {"ZstdWindowOf2GiB", "x.img.zst", "zstd -q --long=31 -c < \"$IN\" > \"$OUT\"",
         "needs 2049 MiB of memory to decode, more than the 1024 MiB allowed", true},
        // Each frame is held to the bound, not the first alone: a small one
        // first, then one whose window (1 GiB, within what the library
        // itself allows) takes more with the decoder's buffers.
        {"ZstdSecondFrameWindowOf1GiB", "x.img.zst",
         "head -c 1000 \"$IN\" | zstd -q -c > \"$OUT\"; zstd -q --long=30 -c < \"$IN\" >> \"$OUT\"",
         "needs 1025 MiB of memory to decode, more than the 1024 MiB allowed", true},
        // Padding is zeros to the end: zeros and then anything else are not.
        {"GzipZerosThenGarbage", "x.img.gz",
         "gzip -c \"$IN\" > \"$OUT\"; printf '\\0\\0\\0garbage' >> \"$OUT\"",
         "compressed data is corrupt", true},
        // The whole magic is checked, not its first bytes: a near miss is
        // refused before --format runs anything.
        {"GzipNearMissSignature", "x.img.gz", "printf '\\037\\000x' > \"$OUT\"; cat \"$IN\" >> \"$OUT\"",
         "not gzip data", true},
        {"Bzip2NearMissSignature", "x.img.bz2", "printf 'BZ0x' > \"$OUT\"; cat \"$IN\" >> \"$OUT\"",
         "not bzip2 data", true},
        // Damaged data found before the first chunk: the same one line.
        {"LineFeedInDamagedName", "a\nb.img.gz",
         "gzip -c \"$IN\" > \"$OUT\"; head -c 512 /dev/zero | tr '\\0' 'x' >> \"$OUT\"",
         "compressed data is corrupt", true},
    }),
    [](const auto& info) { return info.param.name; });

// Any other name is copied as it is, whatever it holds.
TEST(NotCompressed, OtherNamesAreCopiedAsTheyAre) {
  TempDir dir;
  writeFile(dir / "data", pattern(kMiB, 7));
  shell("xz -c \"$IN\" > \"$OUT\"", dir / "data", dir / "xz.iso");
  shell("gzip -c \"$IN\" > \"$OUT\"", dir / "data", dir / "disk.gz.part");
  for (const std::string name : {"xz.iso", "disk.gz.part"}) {
    SCOPED_TRACE(name);
    writeFile(dir / "device", "");
    Proc p = runHelper({"burn", dir / name, dir / "device"});
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.status, 0);
    EXPECT_TRUE(readFile(dir / "device") == readFile(dir / name));
  }
}

// A zip archive of one file is that file; its stated size gives exact
// progress. Every way the usual tools write one, and the archives that are
// not one image.
struct ZipRow {
  std::string name;
  std::string make;  // shell: IN (2.5 MiB of data) to OUT (a .zip)
  std::string out;   // the progress lines
  std::string err;   // after "failed to open iso: <image>: "; empty if it burns
};

class ZipArchive : public ::testing::TestWithParam<ZipRow> {};

TEST_P(ZipArchive, HoldsExactlyOneImage) {
  TempDir dir;
  const std::string data = pattern(5 * kMiB / 2, 17);
  writeFile(dir / "disk.img", data);
  const std::string image = dir / "disk.img.zip";
  shell("cd \"$(dirname \"$IN\")\" && " + GetParam().make, dir / "disk.img", image);
  const std::string before = "untouched";
  writeFile(dir / "device", before);
  Proc p = runHelper({"burn", image, dir / "device"});
  EXPECT_EQ(p.out, GetParam().out);
  if (GetParam().err.empty()) {
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.status, 0);
    EXPECT_TRUE(readFile(dir / "device") == data);
  } else {
    EXPECT_EQ(p.err, "failed to open iso: " + image + ": " + GetParam().err + "\n");
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(readFile(dir / "device"), before);
  }
}

const std::string kExact = "PROGRESS:40\nPROGRESS:80\nPROGRESS:100\n";
const std::string kPython = "python3 -c 'import sys, zipfile\n"
                            "with zipfile.ZipFile(sys.argv[2], \"w\", int(sys.argv[3])) as z:\n"
                            "    for name in sys.argv[4:]: z.write(name)' \"$IN\" \"$OUT\" ";

// Writes an archive of the entries that follow, each "name:mode:method:
// bytes:local[:faults]": `bytes` of disk.img (or all of it) under `mode`
// (octal, in the central directory), stored (0) or deflated (8); with a
// `local` size other than "-", the sizes follow the data (bit 3, with a data
// descriptor) and the local header states that uncompressed size all the
// same. `faults`, joined by "+": the central directory states one byte more
// ("size") or another CRC ("crc"); the descriptor does ("dsize", "dcrc"),
// has 64-bit sizes ("wide") or no signature ("nosig"); the entry has no
// central record ("local"); the end record counts it twice ("overcount")
// or not at all ("uncounted").
const std::string kCraft = R"(python3 -c 'import struct, sys, zlib
blob, body, cd, counted = open("disk.img", "rb").read(), b"", b"", 0
for row in sys.argv[2:]:
    name, mode, method, take, local, *faults = row.split(":")
    faults = faults[0].split("+") if faults else []
    data = blob if take == "all" else blob[:int(take)]
    packed = data if method == "0" else zlib.compress(data, 9)[2:-4]
    crc, flags, sizes = zlib.crc32(data), 0 if local == "-" else 8, (len(packed), len(data))
    head = sizes if local == "-" else (len(packed), int(local))
    lie = lambda fault, c, s: (c ^ (1 if "crc" in fault else 0), s[0], s[1] + ("size" in fault))
    central = lie([f for f in faults if f in ("crc", "size")], crc, sizes)
    descriptor = lie([f[1:] for f in faults if f in ("dcrc", "dsize")], crc, sizes)
    entry = (0, 0) + central + (len(name), 0, 0, 0, 0, int(mode, 8) << 16, len(body))
    body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, int(method), 0, 0, crc, *head, len(name), 0)
    body += name.encode() + packed
    if flags:
        sign = b"" if "nosig" in faults else struct.pack("<I", 0x08074B50)
        body += sign + struct.pack("<IQQ" if "wide" in faults else "<III", *descriptor)
    if "local" not in faults:
        cd += struct.pack("<IHHHH", 0x02014B50, 0x314, 20, flags, int(method))
        cd += struct.pack("<HHIIIHHHHHII", *entry) + name.encode()
    counted += ("local" not in faults) + ("overcount" in faults) - ("uncounted" in faults)
end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, counted, counted, len(cd), len(body), 0)
open(sys.argv[1], "wb").write(body + cd + end)' "$OUT" )";

INSTANTIATE_TEST_SUITE_P(
    Rows, ZipArchive,
    ::testing::ValuesIn(std::vector<ZipRow>{
        {"Stored", "zip -q -0 \"$OUT\" disk.img", kExact, ""},
        {"Deflated", "zip -q -9 \"$OUT\" disk.img", kExact, ""},
        {"Zip64", "zip -q -fz \"$OUT\" disk.img", kExact, ""},
        // Written to a pipe: the sizes follow the data, in a data descriptor.
        {"Streamed", "cat disk.img | zip -q - - | cat > \"$OUT\"", kExact, ""},
        {"PythonDeflated", kPython + "8 disk.img", kExact, ""},
        {"DirectoryBesideTheFile", "mkdir -p d && zip -q -r \"$OUT\" d disk.img", kExact, ""},
        {"TwoFiles", "cp disk.img second.img && zip -q \"$OUT\" disk.img second.img", "",
         "the archive holds 2 files; one image expected"},
        {"Empty", kPython + "0", "", "the archive holds 0 files; one image expected"},
        // Sizes that follow the data (bit 3), where the local header still
        // states one: unzip goes by the central directory and descriptor.
        {"SizesFollowLocalAgrees", kCraft + "disk.img:100644:8:all:2621440", kExact, ""},
        {"SizesFollowLocalSaysLess", kCraft + "disk.img:100644:8:all:1048576", "",
         "the archive's headers disagree on the image's size"},
        {"SizesFollowLocalSaysMore", kCraft + "disk.img:100644:0:1048576:2621440", "",
         "the archive's headers disagree on the image's size"},
        {"ZipYLink", "ln -s disk.img link.img && zip -q -y \"$OUT\" link.img", "",
         "the archive's file is a symbolic link, not a regular file"},
        {"StoredLinkMode", kCraft + "disk.img:120777:0:8:-", "",
         "the archive's file is a symbolic link, not a regular file"},
        {"DeflatedLinkMode", kCraft + "disk.img:120777:8:all:-", "",
         "the archive's file is a symbolic link, not a regular file"},
        // A target of 4000 characters, deflated, which libarchive fails to read.
        {"PythonDeflatedLink",
         "python3 -c 'import random, sys, zipfile\n"
         "link = zipfile.ZipInfo(\"link.img\")\n"
         "link.create_system, link.external_attr = 3, 0o120777 << 16\n"
         "link.compress_type = zipfile.ZIP_DEFLATED\n"
         "random.seed(5)\n"
         "with zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
         "    z.writestr(link, \"/\" + \"\".join(random.choice(\"abcdefgh/\") for _ in range(4000)))' \"$OUT\"",
         "", "the archive's file is a symbolic link, not a regular file"},
        // The longest comment an end record can count, as unzip finds it.
        {"PythonLongestComment",
         "python3 -c 'import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
         "    z.write(\"disk.img\")\n"
         "    z.comment = b\"c\" * 65535' \"$OUT\"",
         kExact, ""},
        {"CharacterDeviceMode", kCraft + "disk.img:20644:8:all:-", "",
         "the archive's file is a character device, not a regular file"},
        {"DirectoryModeThenFile", kCraft + "first.img:40755:8:1048576:- disk.img:100644:8:all:-", "",
         "the archive holds 2 files; one image expected"},
        // A name flagged UTF-8 is converted by the reader inside the sandbox.
        {"PythonNonAsciiName", "cp disk.img 'disk-\u00e9.img' && " + kPython + "8 'disk-\u00e9.img'",
         kExact, ""},
        // zip -s writes a split archive; of one part, it begins with the split mark.
        {"OnePartSplit", "zip -q -s 10m \"$OUT\" disk.img", kExact, ""},
        // A data descriptor, which the central directory's reader passes by, is
        // held to the directory all the same, in each of its forms.
        {"DescriptorWithoutSignature", kCraft + "disk.img:100644:8:all:2621440:nosig", kExact, ""},
        {"DescriptorWide", kCraft + "disk.img:100644:8:all:2621440:wide", kExact, ""},
        {"DescriptorWideWithoutSignature", kCraft + "disk.img:100644:0:all:2621440:wide+nosig",
         kExact, ""},
        {"DescriptorSizeDisagrees", kCraft + "disk.img:100644:8:all:2621440:dsize", "",
         "the archive's headers disagree on the image's size"},
        {"DescriptorWideSizeDisagrees", kCraft + "disk.img:100644:0:all:2621440:wide+dsize", "",
         "the archive's headers disagree on the image's size"},
        {"DescriptorWithoutSignatureSizeDisagrees",
         kCraft + "disk.img:100644:8:all:2621440:nosig+dsize", "",
         "the archive's headers disagree on the image's size"},
        {"DescriptorCrcDisagrees", kCraft + "disk.img:100644:8:all:2621440:dcrc", "",
         "the archive's headers are inconsistent"},
    }),
    [](const auto& info) { return info.param.name; });

// verify with a damaged image and a device that holds the good data: the
// image is at fault, and the line says so rather than blaming the device.
TEST(DamagedImage, VerifyNamesTheImagesFaultNotTheDevice) {
  TempDir dir;
  const std::string data = pattern(4 * kMiB, 14);
  writeFile(dir / "plain", data);
  for (const auto& [file, compress] : std::vector<std::pair<std::string, std::string>>{
           {"disk.img.xz", "xz -c \"$IN\" > \"$OUT\""},
           {"disk.img.gz", "gzip -c \"$IN\" > \"$OUT\""},
           {"disk.img.zst", "zstd -q -c \"$IN\" > \"$OUT\""},
           {"disk.img.zip", "zip -q -j - \"$IN\" > \"$OUT\""}}) {
    SCOPED_TRACE(file);
    const std::string image = dir / file;
    shell(compress, dir / "plain", image);
    std::string bytes = readFile(image);
    bytes[bytes.size() / 3] ^= 0x10;
    writeFile(image, bytes);
    writeFile(dir / "device", data);
    Proc p = runHelper({"verify", image, dir / "device"});
    EXPECT_EQ(p.err, "read failed: read " + image + ": compressed data is corrupt\n");
    EXPECT_EQ(p.status, 1);
  }
}

// Holds the first read that process `pid` makes of `path` (fanotify) until
// the file's bytes have been rewritten in place with `bytes`; every other
// read goes on at once. For a caller who rewrites the image while the helper
// reads it. Needs root (CAP_SYS_ADMIN).
class SwapAtFirstRead {
 public:
  SwapAtFirstRead(std::string path, std::string bytes)
      : path_(std::move(path)), bytes_(std::move(bytes)),
        fan_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY)) {
    if (fan_ < 0 || ::fanotify_mark(fan_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path_.c_str()) < 0) {
      return;
    }
    thread_ = std::thread([this] { answer(); });
  }
  ~SwapAtFirstRead() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fan_ >= 0) ::close(fan_);  // lets any read still held go on
  }
  SwapAtFirstRead(const SwapAtFirstRead&) = delete;
  SwapAtFirstRead& operator=(const SwapAtFirstRead&) = delete;

  [[nodiscard]] bool ready() const { return thread_.joinable(); }
  void watch(pid_t pid) { pid_ = pid; }
  [[nodiscard]] bool swapped() const { return swapped_; }

 private:
  void answer() {
    alignas(fanotify_event_metadata) char buf[4096];
    while (!stop_) {
      pollfd p{fan_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fan_, buf, sizeof buf);
      auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (ssize_t left = n; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left)) {
        // Whose read it is can be told only once the helper's pid is known.
        while (pid_ == 0 && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (m->pid == pid_ && !swapped_) {
          const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
          swapped_ = fd >= 0 && ::pwrite(fd, bytes_.data(), bytes_.size(), 0) ==
                                    static_cast<ssize_t>(bytes_.size());
          if (fd >= 0) ::close(fd);
        }
        const fanotify_response allow{m->fd, FAN_ALLOW};
        if (::write(fan_, &allow, sizeof allow) < 0) ADD_FAILURE() << "fanotify: " << std::strerror(errno);
        if (m->fd >= 0) ::close(m->fd);
      }
    }
  }

  std::string path_;
  std::string bytes_;
  int fan_;
  std::atomic<pid_t> pid_{0};
  std::atomic<bool> swapped_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A compressed image the caller owns holds another image's file, padded to
// the published file's length, and is rewritten with the published file's
// bytes at the first read the helper's own process makes of it (its
// decoder, a process of its own, reads on meanwhile: a small file, it has
// read all of it by then if it reads the file itself). What is decoded must
// be what was hashed: a burn checked against the published file's digest
// writes the published image, never the other one, and verify compares the
// device with the published image.
struct Swapped {
  std::string name;
  std::string suffix;
  std::string compress;  // shell: IN to OUT
  // Grows a file of the format to `length` bytes with what its readers pass over.
  std::function<void(std::string&, size_t)> pad;
  friend void PrintTo(const Swapped& s, std::ostream* os) { *os << s.name; }
};

class SwappedImage : public ::testing::TestWithParam<Swapped> {};

TEST_P(SwappedImage, WhatIsDecodedIsWhatIsHashed) {
  if (!isRoot()) GTEST_SKIP() << "needs root to hold reads with fanotify";
  TempDir dir;
  // Compressed into far less than one read of the decoder's, and different
  // from the first block on.
  const auto imageOf = [](const std::string& tag) {
    std::string data(3 * kMiB, '\0');
    for (size_t at = 0; at < data.size(); at += 4096) {
      const std::string line = "image " + tag + ", block " + std::to_string(at / 4096) + "\n";
      data.replace(at, line.size(), line);
    }
    return data;
  };
  const std::string published = imageOf("published");
  const std::string other = imageOf("other");
  std::vector<std::string> files;
  for (const std::string* data : {&published, &other}) {
    writeFile(dir / "plain", *data);
    shell(GetParam().compress, dir / "plain", dir / "packed");
    files.push_back(readFile(dir / "packed"));
  }
  const size_t length = std::max(files[0].size(), files[1].size()) + 64;
  for (std::string& file : files) GetParam().pad(file, length);
  helper::Sha256 sha;
  sha.update(files[0]);
  const std::string digest = helper::hex(sha.finish());
  const std::string image = dir / ("disk.img" + GetParam().suffix);
  const std::string device = dir / "device";
  for (const std::string command : {"burn", "verify"}) {
    SCOPED_TRACE(command);
    writeFile(image, files[1]);
    // Before verify, the device holds what a fooled burn would have left.
    writeFile(device, command == "burn" ? "" : other);
    SwapAtFirstRead swap(image, files[0]);
    ASSERT_TRUE(swap.ready()) << "fanotify: " << std::strerror(errno);
    Proc p = runHelper({command, image, device, "--sha256=" + digest},
                       {.onStart = [&swap](pid_t pid) { swap.watch(pid); }});
    EXPECT_TRUE(swap.swapped());
    if (command == "burn") {
      EXPECT_EQ(p.err, "");
      EXPECT_EQ(p.status, 0);
      EXPECT_TRUE(readFile(device) == published);
    } else {
      EXPECT_TRUE(p.err.starts_with("verify failed: " + device + " differs from " + image))
          << p.err;
      EXPECT_EQ(p.status, 1);
    }
  }
}

void padWithZeros(std::string& file, size_t length) { file.resize(length, '\0'); }

INSTANTIATE_TEST_SUITE_P(
    Formats, SwappedImage,
    ::testing::Values(
        // xz streams are whole multiples of 4 bytes, as stream padding must be.
        Swapped{"Xz", ".xz", "xz -c \"$IN\" > \"$OUT\"", padWithZeros},
        Swapped{"Gzip", ".gz", "gzip -c \"$IN\" > \"$OUT\"", padWithZeros},
        Swapped{"Bzip2", ".bz2", "bzip2 -c \"$IN\" > \"$OUT\"", padWithZeros},
        // A skippable frame.
        Swapped{"Zstd", ".zst", "zstd -q -c \"$IN\" > \"$OUT\"",
                [](std::string& file, size_t length) {
                  const auto skip = static_cast<uint32_t>(length - file.size() - 8);
                  for (uint32_t word : {0x184D2A50U, skip}) {
                    for (int i = 0; i < 4; ++i) file += static_cast<char>(word >> (8 * i));
                  }
                  file.resize(length, 'x');
                }},
        // The archive's comment, whose length ends the end record.
        Swapped{"Zip", ".zip", "cd \"$(dirname \"$IN\")\" && zip -q \"$OUT.zip\" plain && mv \"$OUT.zip\" \"$OUT\"",
                [](std::string& file, size_t length) {
                  const size_t comment = length - file.size();
                  file[file.size() - 2] = static_cast<char>(comment & 0xFF);
                  file[file.size() - 1] = static_cast<char>(comment >> 8);
                  file.resize(length, 'x');
                }}),
    [](const auto& info) { return info.param.name; });

// However many streams follow, the first chunk is on its way at once: the
// size is not looked for past a bound, and progress counts compressed bytes.
struct Streams {
  std::string name;
  std::string file;
  std::string compress;  // shell: IN to OUT
  std::string empty;     // shell: an empty stream or frame to OUT
  int count;             // empty ones after the data
  // The data. The first line waits for the message after the second chunk:
  // with two chunks only, that is the end, which comes once every empty one
  // is decoded; a third chunk keeps that decoding out of the measure.
  size_t bytes = 2 * kMiB;
};

class ManyStreams : public ::testing::TestWithParam<Streams> {};

TEST_P(ManyStreams, FirstLineComesWithinASecond) {
  const Streams& s = GetParam();
  TempDir dir;
  const std::string data = pattern(s.bytes, 15);
  writeFile(dir / "plain", data);
  shell(s.compress, dir / "plain", dir / "first");
  shell(s.empty, "", dir / "empty");
  std::string image = readFile(dir / "first");
  const std::string empty = readFile(dir / "empty");
  image.reserve(image.size() + static_cast<size_t>(s.count) * empty.size());
  for (int i = 0; i < s.count; ++i) image += empty;
  writeFile(dir / s.file, image);
  writeFile(dir / "device", "");
  const auto start = std::chrono::steady_clock::now();
  Child helper({"burn", dir / s.file, dir / "device"});
  const std::string first = helper.readLine();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(first.starts_with("PROGRESS:")) << first;
  EXPECT_LT(took, std::chrono::seconds(1));
  Proc p = helper.wait();
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.status, 0);
  EXPECT_TRUE(readFile(dir / "device") == data);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ManyStreams,
    ::testing::ValuesIn(std::vector<Streams>{
        {"Xz", "many.img.xz", "xz -c \"$IN\" > \"$OUT\"", "xz -c /dev/null > \"$OUT\"", 50'000},
        {"Zstd", "many.img.zst", "zstd -q -c \"$IN\" > \"$OUT\"", "zstd -q -c < /dev/null > \"$OUT\"",
         1'000'000, 3 * kMiB},
    }),
    [](const auto& info) { return info.param.name; });

// A FIFO named for its format is decoded reading in order: a front end that
// downloads as the user streams into it. Its progress shows only where the
// data states its size before it starts.
TEST(Fifo, NamedForItsFormatIsDecoded) {
  struct Row {
    std::string file;
    std::string compress;
    std::string out;
    std::string err = "";  // the reason after "read failed: read <fifo>: "; empty if it burns
    bool beforeDevice = false;  // refused before the device: "failed to open iso: <fifo>: "
  };
  // kCraft's entries, from a copy of the data named disk.img.
  const auto craft = [](const std::string& entries) {
    return "cd \"$(dirname \"$IN\")\" && cp \"$IN\" disk.img && " + kCraft + entries;
  };
  for (const Row& row : {Row{"stream.img.xz", "xz -c \"$IN\" > \"$OUT\"", ""},
                         Row{"stream.img.zst", "zstd -q -c \"$IN\" > \"$OUT\"",
                             "PROGRESS:50\nPROGRESS:100\n"},
                         // The local header states the size, unless a streaming zip wrote it.
                         Row{"stream.img.zip", "zip -q -j - \"$IN\" > \"$OUT\"",
                             "PROGRESS:50\nPROGRESS:100\n"},
                         Row{"streamed.img.zip", "cat \"$IN\" | zip -q - - | cat > \"$OUT\"", ""},
                         // Each frame states its size: the first one's is only the least
                         // the data will be.
                         Row{"frames.img.zst",
                             "head -c 1500000 \"$IN\" > \"$IN.1\"; tail -c +1500001 \"$IN\" > \"$IN.2\"; "
                             "zstd -q -c \"$IN.1\" > \"$OUT\"; zstd -q -c \"$IN.2\" >> \"$OUT\"",
                             "PROGRESS:69\nPROGRESS:100\n"},
                         // The second file shows only after the first one's data.
                         Row{"two.img.zip", "cp \"$IN\" \"$IN.2\"; zip -q -j - \"$IN\" \"$IN.2\" > \"$OUT\"",
                             "PROGRESS:50\n", "the archive holds 2 files; one image expected"},
                         // What the entry is, the central directory alone says: a link's
                         // target is refused before the device, a large entry at its end.
                         Row{"link.img.zip",
                             "cd \"$(dirname \"$IN\")\" && ln -s plain link.img && "
                             "zip -q -y - link.img > \"$OUT\"",
                             "", "the archive's file is a symbolic link, not a regular file", true},
                         Row{"linkmode.img.zip", craft("disk.img:120777:0:8:-"), "",
                             "the archive's file is a symbolic link, not a regular file", true},
                         Row{"socketmode.img.zip", craft("disk.img:140644:0:100:-"), "",
                             "the archive's file is a socket, not a regular file", true},
                         Row{"device.img.zip", craft("disk.img:20644:8:all:-"), "PROGRESS:50\n",
                             "the archive's file is a character device, not a regular file"},
                         // Sizes and checksum, held to the data that went by.
                         Row{"centralsize.img.zip", craft("disk.img:100644:8:all:-:size"), "PROGRESS:50\n",
                             "the archive's headers disagree on the image's size"},
                         Row{"centralsizedescriptor.img.zip", craft("disk.img:100644:8:all:2097152:size"),
                             "PROGRESS:50\n", "the archive's headers disagree on the image's size"},
                         Row{"centralcrc.img.zip", craft("disk.img:100644:0:8:-:crc"), "",
                             "the archive's headers are inconsistent", true},
                         Row{"descriptor.img.zip", craft("disk.img:100644:8:all:2097152"),
                             "PROGRESS:50\nPROGRESS:100\n"},
                         // The end record's count, held to the records either way.
                         Row{"overcounted.img.zip", craft("disk.img:100644:8:all:-:overcount"),
                             "PROGRESS:50\n", "the archive's headers are inconsistent"},
                         Row{"undercounted.img.zip",
                             craft("d/:40755:0:0:- disk.img:100644:8:all:-:uncounted"), "PROGRESS:50\n",
                             "the archive's headers are inconsistent"},
                         // A second file in the local headers that the central directory
                         // leaves out is still a second file to a streaming unzip.
                         Row{"hidden.img.zip", craft("disk.img:100644:8:all:- second.img:100644:8:1000:-:local"),
                             "PROGRESS:50\n", "the archive holds 2 files; one image expected"}}) {
    SCOPED_TRACE(row.file);
    TempDir dir;
    const std::string data = pattern(2 * kMiB, 16);
    writeFile(dir / "plain", data);
    shell(row.compress, dir / "plain", dir / "compressed");
    const std::string fifo = dir / row.file;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    writeFile(dir / "device", "");
    std::thread writer([&] { shell("cat \"$IN\" > \"$OUT\"", dir / "compressed", fifo); });
    Proc p = runHelper({"burn", fifo, dir / "device"});
    writer.join();
    EXPECT_EQ(p.out, row.out);
    if (!row.err.empty()) {
      const std::string context = row.beforeDevice ? "failed to open iso: " : "read failed: read ";
      EXPECT_EQ(p.err, context + fifo + ": " + row.err + "\n");
      EXPECT_EQ(p.status, 1);
      if (row.beforeDevice) {
        EXPECT_EQ(readFile(dir / "device"), "");
      }
      EXPECT_TRUE(data.starts_with(readFile(dir / "device")));
      continue;
    }
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.status, 0);
    EXPECT_TRUE(readFile(dir / "device") == data);
  }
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
