// Block maps: the records the parsing child may send, each field wrong in
// turn; maps as XML through both ends, every version and every lie a map can
// tell; a map bmaptool made for a real file system, read through the
// sandboxed child; and the file itself refused before anyone parses it.
#include <expat.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "block_map.h"
#include "block_map_parser.h"
#include "digest.h"
#include "support.h"

namespace {

using namespace testing_support;
using helper::HashType;
namespace mr = helper::map_records;

// ---- The records, as a child could write them ----

// One record: a frame of a 32-byte head (tag, payload length, a, b, c),
// then the payload.
struct Rec {
  uint32_t tag = 0;
  int64_t a = 0;
  int64_t b = 0;
  std::string payload;
  int64_t c = 0;
};
enum : uint32_t { kVersion = 1, kImageSize, kBlockSize, kBlocksCount, kMapped, kType, kFileSum,
                  kFileSha1, kRange, kFailure, kEnd };
constexpr size_t kHead = 32;

std::string encode(const std::vector<Rec>& recs) {
  std::string out;
  for (const Rec& r : recs) {
    const auto length = static_cast<uint32_t>(r.payload.size());
    char head[kHead];
    std::memcpy(head, &r.tag, 4);
    std::memcpy(head + 4, &length, 4);
    std::memcpy(head + 8, &r.a, 8);
    std::memcpy(head + 16, &r.b, 8);
    std::memcpy(head + 24, &r.c, 8);
    out.append(head, sizeof head);
    out += r.payload;
  }
  return out;
}

// A version 1.2 map (no file checksum to compute): 9 blocks of 4096, the
// last one short; ranges 0-1 and 5, each with a sha1 attribute (c = 1).
std::vector<Rec> goodRecords() {
  const std::string sum(20, 'x');
  return {{kVersion, 1, 2, ""}, {kImageSize, 8 * 4096 + 100, 0, ""}, {kBlockSize, 4096, 0, ""},
          {kBlocksCount, 9, 0, ""}, {kMapped, 3, 0, ""}, {kRange, 0, 1, sum, 1},
          {kRange, 5, 5, sum, 1}, {kEnd, 0, 0, ""}};
}

// A refusal: its code, its numbers.
Rec refusal(int64_t code, int64_t b = 0, int64_t c = 0) { return {kFailure, code, b, "", c}; }

TEST(BlockMapRecords, WellFormedOnesMakeTheMap) {
  auto map = helper::checkBlockMapRecords(encode(goodRecords()), "");
  ASSERT_TRUE(map) << map.error().message();
  EXPECT_EQ(map->checksumType, HashType::Sha1);
  ASSERT_EQ(map->ranges.size(), 2U);
  EXPECT_EQ(map->end(map->ranges[1]), 6 * 4096);
  EXPECT_EQ(map->mappedBytes(), 3 * 4096);
}

// Each field of what the child sends, wrong in turn: what a child taken
// over by a crafted file could send. None gets past.
TEST(BlockMapRecords, EachMalformedFieldIsRefused) {
  const std::string malformed = "block map parser sent malformed records";
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    std::function<void(std::vector<Rec>&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown tag", [](auto& r) { r[3].tag = 99; }, malformed},
      {"tag zero", [](auto& r) { r[3].tag = 0; }, malformed},
      {"header field twice", [](auto& r) { r.insert(r.begin() + 2, {kImageSize, 5, 0, ""}); }, malformed},
      {"version twice", [](auto& r) { r.insert(r.begin() + 1, {kVersion, 1, 2, ""}); }, malformed},
      {"no version first", [](auto& r) { r.erase(r.begin()); }, malformed},
      {"header after a range", [](auto& r) { r.insert(r.begin() + 6, {kFileSha1, 0, 0, ""}); }, malformed},
      {"nothing after the end", [](auto& r) { r.push_back({kEnd, 0, 0, ""}); }, malformed},
      {"no end", [](auto& r) { r.pop_back(); }, malformed},
      {"payload on a number", [](auto& r) { r[1].payload = "1"; }, malformed},
      {"second number on a field", [](auto& r) { r[1].b = 1; }, malformed},
      {"negative size", [](auto& r) { r[1].a = -1; }, malformed},
      {"negative range", [](auto& r) { r[5].a = -1; }, malformed},
      {"range without its kind", [](auto& r) { r[5].c = 0; }, malformed},
      {"range of unknown kind", [](auto& r) { r[5].c = 7; }, malformed},
      {"checksum longer than any", [](auto& r) { r[5].payload.resize(200, 'x'); }, malformed},
      {"version past 32 bits", [](auto& r) { r[0].a = int64_t{1} << 40; }, malformed},
      {"checksum type 3", [](auto& r) { r.insert(r.begin() + 1, {kType, 3, 0, ""}); }, malformed},
      {"file checksum with a number", [](auto& r) { r.insert(r.begin() + 1, {kFileSum, 1, 0, "00"}); }, malformed},
      {"third number on a field", [](auto& r) { r[1].c = 1; }, malformed},
      {"end with a payload", [](auto& r) { r.back().payload = "x"; }, malformed},
      {"end with a number", [](auto& r) { r.back().c = 1; }, malformed},
      // A refusal is a code and numbers, worded by us: one of them out of
      // place is no refusal our parser sends.
      {"refusal of no code", [](auto& r) { r.insert(r.begin() + 1, refusal(0)); }, malformed},
      {"refusal of an unknown code", [](auto& r) { r.insert(r.begin() + 1, refusal(99)); }, malformed},
      {"refusal with text", [](auto& r) { r.insert(r.begin() + 1, {kFailure, mr::kNoVersion, 0, "bad\nline"}); }, malformed},
      {"refusal with a number it has not", [](auto& r) { r.insert(r.begin() + 1, refusal(mr::kNoVersion, 1)); }, malformed},
      {"line 0", [](auto& r) { r.insert(r.begin() + 1, refusal(mr::kVersionNotNumber, 0, 0)); }, malformed},
      {"line past the file's", [](auto& r) { r.insert(r.begin() + 1, refusal(mr::kVersionNotNumber, 0, 3)); }, malformed},
      {"expat error of no code", [](auto& r) { r.insert(r.begin() + 1, refusal(mr::kNotWellFormed, 0, 1)); }, malformed},
      {"expat error past its codes", [](auto& r) { r.insert(r.begin() + 1, refusal(mr::kNotWellFormed, 1000, 1)); }, malformed},
      {"unknown field named", [](auto& r) { r.insert(r.begin() + 1, refusal(mr::kTwice, 99)); }, malformed},
      {"field named where none is", [](auto& r) { r.insert(r.begin() + 1, refusal(mr::kAfterBlockMap, mr::kBlockMapNamed)); }, malformed},
      {"text field not a number", [](auto& r) { r.insert(r.begin() + 1, refusal(mr::kNotNumber, kType, 1)); }, malformed},
      {"range without checksum backwards", [](auto& r) { r.insert(r.begin() + 1, refusal(mr::kRangeWithoutChecksum, -1, 2)); }, malformed},
      {"a refusal worded by us", [](auto& r) { r.insert(r.begin() + 1, refusal(mr::kNotNumber, kBlockSize, 2)); },
       "BlockSize at line 2 is not a number"},
      {"expat's words", [](auto& r) { r.insert(r.begin() + 1, refusal(mr::kNotWellFormed, XML_ERROR_TAG_MISMATCH, 1)); },
       "not well-formed XML: mismatched tag at line 1"},
      {"huge image", [](auto& r) { r[1].a = kHuge; }, "ImageSize is too large"},
      {"huge block", [](auto& r) { r[2].a = kHuge; r[1].a = 1; r[3].a = 1; }, "ImageSize is too large"},
      {"huge range", [](auto& r) { r[6].a = r[6].b = kHuge; }, "range 9223372036854775807 goes past the last block, 8"},
      {"huge count", [](auto& r) { r[4].a = kHuge; }, "MappedBlocksCount is 9223372036854775807, its ranges hold 3 blocks"},
  };
  for (const Case& c : cases) {
    std::vector<Rec> recs = goodRecords();
    c.change(recs);
    // A file of two lines, for the refusals that point at one.
    EXPECT_EQ(message(helper::checkBlockMapRecords(encode(recs), "<bmap>\n</bmap>")), c.error) << c.name;
  }
  // Cut short anywhere, in a head or in a payload.
  const std::string whole = encode(goodRecords());
  for (size_t cut : {size_t{1}, kHead - 1, kHead * 5 + 3, whole.size() - 1}) {
    EXPECT_EQ(message(helper::checkBlockMapRecords(whole.substr(0, cut), "")), malformed) << cut;
  }
  // A length that runs past the end.
  std::string longer = whole;
  longer[kHead * 5 + 4] = '\x7f';
  EXPECT_EQ(message(helper::checkBlockMapRecords(longer, "")), malformed);
}

// ---- Maps as XML, through both ends ----

// Hex of a checksum that is not checked here (the range's data is not at
// hand), of the length `type` needs.
std::string rangeSum(HashType type) { return helper::hex(std::string(helper::hashSize(type), 'Z')); }

// `xml` with "@SUM@" as each range's checksum and "@FILE@" as the file's
// own, computed as the map's maker computes it.
std::string seal(std::string xml, HashType type) {
  for (size_t at = xml.find("@SUM@"); at != std::string::npos; at = xml.find("@SUM@")) {
    xml.replace(at, 5, rangeSum(type));
  }
  const size_t at = xml.find("@FILE@");
  if (at == std::string::npos) return xml;
  const size_t digits = 2 * helper::hashSize(type);
  xml.replace(at, 6, digits, '0');
  helper::Hash hash(type);
  hash.update(xml);
  return xml.replace(at, digits, helper::hex(hash.finish()));
}

struct Layout {
  std::string version = "2.0";
  std::string sizes = "  <ImageSize> 32868 </ImageSize>\n  <BlockSize> 4096 </BlockSize>\n"
                      "  <BlocksCount> 9 </BlocksCount>\n  <MappedBlocksCount> 3 </MappedBlocksCount>\n";
  std::string type = "sha256";
  std::string ranges = "    <Range chksum=\"@SUM@\"> 0-1 </Range>\n    <Range chksum=\"@SUM@\">5</Range>\n";
};

// A map as bmaptool lays it out for its version, with an element and
// comments it does not know of, which count for nothing.
std::string xmlOf(const Layout& l) {
  const bool newer = l.version >= "1.4";
  std::string x = "<?xml version=\"1.0\" ?>\n<!-- made by hand -->\n<bmap version=\"" + l.version +
                  "\">\n" + l.sizes + "  <Unknown><ImageSize>1</ImageSize></Unknown>\n";
  if (newer) {
    x += "  <ChecksumType> " + l.type + " </ChecksumType>\n  <BmapFileChecksum> @FILE@ </BmapFileChecksum>\n";
  } else if (l.version == "1.3") {
    x += "  <BmapFileSHA1> @FILE@ </BmapFileSHA1>\n";
  }
  return x + "  <BlockMap>\n    <!-- ranges -->\n" + l.ranges + "  </BlockMap>\n</bmap>\n";
}

Layout older(std::string version) {
  Layout l;
  l.version = std::move(version);
  l.type = "sha1";
  l.ranges = "<Range sha1=\"@SUM@\"> 0-1 </Range><Range sha1=\"@SUM@\"> 5 </Range>";
  return l;
}

std::string through(const std::string& xml) {
  return message(helper::checkBlockMapRecords(helper::parseBlockMapRecords(xml), xml));
}

// The default layout's map with its own checksum quoted again in its first
// comment, sealed with both quotations zeroed: the format's own tool zeroes
// the first alone, and so refuses it.
std::string quotingItsChecksumTwice() {
  const std::string zeros(2 * helper::hashSize(HashType::Sha256), '0');
  std::string xml = seal(xmlOf(Layout{}), HashType::Sha256);
  const size_t field = xml.find("<BmapFileChecksum> ") + 19;
  xml.replace(field, zeros.size(), zeros);
  xml.replace(xml.find("made by hand"), 12, "checksum " + zeros);
  helper::Hash hash(HashType::Sha256);
  hash.update(xml);
  const std::string sum = helper::hex(hash.finish());
  for (size_t at = xml.find(zeros); at != std::string::npos; at = xml.find(zeros)) {
    xml.replace(at, zeros.size(), sum);
  }
  return xml;
}

// We word the parser's refusals from its code alone, without expat: the
// words are expat's own for every code it has, and none for a code it lacks.
TEST(BlockMapRecords, XmlErrorsAreWordedAsExpatWordsThem) {
  for (int code = 0; code < 64; ++code) {
    SCOPED_TRACE(code);
    const XML_LChar* words = XML_ErrorString(static_cast<XML_Error>(code));
    const auto ours = helper::xmlErrorReason(code);
    if (words == nullptr || code == XML_ERROR_FEATURE_REQUIRES_XML_DTD) {
      // The last one only for a feature our parser never asks for.
      EXPECT_FALSE(ours);
    } else if (code <= 43) {  // those of the expat our words were taken from
      ASSERT_TRUE(ours);
      EXPECT_EQ(*ours, words);
    }
  }
}

TEST(BlockMapXml, EveryVersionFrom12To2xIsRead) {
  Layout sha1Newer;
  sha1Newer.type = "sha1";
  Layout v21;
  v21.version = "2.1";
  Layout v14;
  v14.version = "1.4";
  for (const Layout& l : {older("1.2"), older("1.3"), v14, Layout{}, v21, sha1Newer}) {
    const HashType type = l.type == "sha1" ? HashType::Sha1 : HashType::Sha256;
    const std::string xml = seal(xmlOf(l), type);
    auto map = helper::checkBlockMapRecords(helper::parseBlockMapRecords(xml), xml);
    ASSERT_TRUE(map) << l.version << " " << l.type << ": " << map.error().message();
    EXPECT_EQ(map->checksumType, type);
    EXPECT_EQ(map->imageSize, 32868);
    EXPECT_EQ(map->blockSize, 4096);
    EXPECT_EQ(map->blocksCount, 9);
    ASSERT_EQ(map->ranges.size(), 2U);
    EXPECT_EQ(map->ranges[0].first, 0);
    EXPECT_EQ(map->ranges[0].last, 1);
    EXPECT_EQ(map->ranges[1].first, 5);
    EXPECT_EQ(helper::hex(map->ranges[1].checksum), rangeSum(type));
    EXPECT_EQ(map->mappedBytes(), 3 * 4096);
  }
}

// Each way a map can be wrong, and the one reason each is refused for.
TEST(BlockMapXml, EveryFaultIsRefusedWithItsReason) {
  const auto with = [](auto change) {
    Layout l;
    change(l);
    return seal(xmlOf(l), l.type == "sha1" ? HashType::Sha1 : HashType::Sha256);
  };
  const auto ranges = [&with](std::string r) { return with([&](Layout& l) { l.ranges = r; }); };
  const auto sizes = [&with](std::string from, std::string to) {
    return with([&](Layout& l) { l.sizes.replace(l.sizes.find(from), from.size(), to); });
  };
  const std::string sum = "chksum=\"@SUM@\"";
  std::string tampered = with([](Layout&) {});
  tampered.replace(tampered.find("made by hand"), 4, "MADE");
  std::string bomb =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE bmap [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>\n"
      "<bmap version=\"2.0\"><ImageSize>&c;</ImageSize></bmap>\n";
  std::string deep = "<bmap version=\"2.0\">";
  for (int i = 0; i < 20; ++i) deep += "<a>";
  struct Case {
    const char* name;
    std::string xml;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"version 3.0", with([](Layout& l) { l.version = "3.0"; }),
       "version 3.0 is not one this helper reads (1.2 to 2.x)"},
      {"version 1.1", seal(xmlOf(older("1.1")), HashType::Sha1),
       "version 1.1 is not one this helper reads (1.2 to 2.x)"},
      {"version not a number", with([](Layout& l) { l.version = "two"; }), "version at line 3 is not a version number"},
      {"overlapping", ranges("<Range " + sum + ">0-1</Range><Range " + sum + ">1-2</Range>"),
       "ranges overlap at block 1"},
      {"unsorted", ranges("<Range " + sum + ">5</Range><Range " + sum + ">0-1</Range>"),
       "ranges are out of order at block 0"},
      {"backwards", ranges("<Range " + sum + ">5-3</Range>"), "range 5-3 ends before it starts"},
      {"past the end", ranges("<Range " + sum + ">0-1</Range><Range " + sum + ">8-9</Range>"),
       "range 8-9 goes past the last block, 8"},
      {"BlocksCount lies", sizes("> 9 <", "> 10 <"), "BlocksCount is 10, ImageSize and BlockSize make 9"},
      {"MappedBlocksCount lies", sizes("> 3 <", "> 4 <"), "MappedBlocksCount is 4, its ranges hold 3 blocks"},
      {"BlockSize 0", sizes("> 4096 <", "> 0 <"), "BlockSize is 0"},
      {"a field missing", sizes("<BlocksCount> 9 </BlocksCount>", ""), "BlocksCount is missing"},
      {"1.3 without its file checksum", [&] {
         std::string x = seal(xmlOf(older("1.3")), HashType::Sha1);
         return x.replace(x.find("<BmapFileSHA1>"), 14, "<Other>").replace(x.find("</BmapFileSHA1>"), 15, "</Other>");
       }(), "BmapFileSHA1 is missing"},
      {"file changed after its checksum", tampered, "its own checksum is wrong: the file's is "},
      {"its checksum quoted twice", quotingItsChecksumTwice(), "its own checksum is wrong: the file's is "},
      {"a field twice", sizes("<BlockSize>", "<BlockSize>1</BlockSize><BlockSize>"), "BlockSize appears twice"},
      {"a field after the ranges", ranges("</BlockMap><BlockSize>1</BlockSize><BlockMap>"),
       "BlockSize comes after the BlockMap"},
      {"not a number", sizes("32868", "32868a"), "ImageSize at line 4 is not a number"},
      {"a signed number", sizes("32868", "+32868"), "ImageSize at line 4 is not a number"},
      {"past 64 bits", sizes("32868", "99999999999999999999"), "ImageSize is too large"},
      {"range not a number", ranges("<Range " + sum + ">0-x</Range>"), "range at line 13 is not a block or two joined by -"},
      {"range without checksum", ranges("<Range " + sum + ">0-1</Range><Range>5</Range>"), "range 5 has no checksum"},
      {"range with sha1 in 2.0", ranges("<Range " + sum + ">0-1</Range><Range sha1=\"@SUM@\">5</Range>"),
       "range 5 has no chksum attribute"},
      {"checksum too short", ranges("<Range chksum=\"00\">0-1</Range>"),
       "range 0-1 has a checksum of 2 hex digits, not 64"},
      {"checksum not hex", ranges("<Range chksum=\"xyz\">0-1</Range>"), "a range's checksum at line 13 is not hex digits"},
      {"unknown checksum type", with([](Layout& l) { l.type = "md5"; }), "ChecksumType at line 9 is not sha1 or sha256"},
      {"file checksum too short", [&] {
         std::string x = with([](Layout&) {});
         const size_t at = x.find("<BmapFileChecksum> ") + 19;
         return x.erase(at, 2);
       }(), "BmapFileChecksum is not 64 hex digits"},
      {"entity bomb", bomb, "declares a document type, which a block map never has"},
      {"root not bmap", "<map version=\"2.0\"/>", "the root element at line 1 is not bmap"},
      {"no version", "<bmap/>", "bmap has no version attribute"},
      {"too deep", deep, "elements nest deeper than 16 levels"},
      {"not well-formed", "<bmap version=\"2.0\"><ImageSize>1</BlockSize></bmap>",
       "not well-formed XML: mismatched tag at line 1"},
      {"not XML at all", "\x89PNG", "not well-formed XML: not well-formed (invalid token) at line 1"},
      {"empty", "", "not well-formed XML: no element found at line 1"},
  };
  for (const Case& c : cases) {
    const std::string got = through(c.xml);
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.name << ": " << got;
  }
}

// 20 MB of text in one field, malformed after it: refused once the text
// passes what a field may hold, before expat goes on to the rest.
TEST(BlockMapXml, HugeTextIsRefusedAsItComes) {
  const std::string xml = "<bmap version=\"2.0\"><ImageSize>" + std::string(20 << 20, '1') + "</Wrong>";
  EXPECT_EQ(through(xml), "ImageSize is longer than 256 bytes");
}

// The fuzz target's seeds (make_seeds.py writes most of them) get past the
// file's own checks to the ranges and counts: each map is accepted, read
// as XML through both ends, or as the records the child would send. The
// seeds of numbers only the target reads.
TEST(BlockMapXml, FuzzSeedsAreAccepted) {
  size_t maps = 0;
  size_t records = 0;
  for (const auto& entry : std::filesystem::directory_iterator(BLOCK_MAP_CORPUS)) {
    const std::string name = entry.path().filename();
    SCOPED_TRACE(name);
    const std::string bytes = readFile(entry.path());
    if (name.ends_with(".bmap")) {
      ++maps;
      EXPECT_EQ(through(bytes), "success");
    } else if (name.ends_with("-records")) {
      ++records;
      EXPECT_EQ(message(helper::checkBlockMapRecords(bytes, bytes)), "success");
    }
  }
  EXPECT_GE(maps, 3U);
  EXPECT_GE(records, 2U);
}

// ---- The file, read through the sandboxed child ----

std::string mapPath(const TempDir& dir, const std::string& xml) {
  writeFile(dir / "x.bmap", xml);
  return dir / "x.bmap";
}

TEST(ReadBlockMap, MapParsedInTheSandboxMatchesTheFile) {
  TempDir dir;
  Layout l;
  const std::string xml = seal(xmlOf(l), HashType::Sha256);
  auto map = helper::readBlockMap(mapPath(dir, xml));
  ASSERT_TRUE(map) << map.error().message();
  EXPECT_EQ(map->ranges.size(), 2U);
  // A refusal comes back from the child named after the file.
  const std::string bad = seal(xmlOf(older("3.0")), HashType::Sha1);
  EXPECT_EQ(message(helper::readBlockMap(mapPath(dir, bad))),
            "failed to open bmap: " + dir / "x.bmap" + ": version 3.0 is not one this helper reads (1.2 to 2.x)");
}

// bmaptool's own map of an ext4 file system: its ranges are where the data
// is, and each range's checksum is that of the image's bytes there.
TEST(ReadBlockMap, BmaptoolsMapOfAFileSystem) {
  if (!exists("/usr/bin/bmaptool") || !exists("/usr/sbin/mkfs.ext4")) {
    GTEST_SKIP() << "needs bmaptool and mkfs.ext4 to make a map";
  }
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "content").c_str(), 0755), 0);
  writeFile(dir / "content/a", pattern(300 * 1024, 3));
  writeFile(dir / "content/b", pattern(5000, 4));
  shell("truncate -s 40M \"$OUT\" && mkfs.ext4 -q -d \"$IN\" \"$OUT\" && "
        "bmaptool -q create -o \"$OUT.bmap\" \"$OUT\"", dir / "content", dir / "fs.img");
  const std::string xml = readFile(dir / "fs.img.bmap");
  auto map = helper::readBlockMap(dir / "fs.img.bmap");
  ASSERT_TRUE(map) << map.error().message();
  const std::string image = readFile(dir / "fs.img");
  EXPECT_EQ(map->imageSize, static_cast<int64_t>(image.size()));
  size_t ranges = 0;
  for (size_t at = 0; (at = xml.find("<Range ", at)) != std::string::npos; ++at) ++ranges;
  EXPECT_EQ(map->ranges.size(), ranges);
  ASSERT_GT(ranges, 1U);
  EXPECT_EQ(map->mappedBytes(), map->mappedBlocks * map->blockSize);
  for (const helper::MappedRange& r : map->ranges) {
    helper::Hash hash(map->checksumType);
    hash.update(std::string_view(image).substr(static_cast<size_t>(map->begin(r)),
                                               static_cast<size_t>(map->end(r) - map->begin(r))));
    EXPECT_EQ(helper::hex(hash.finish()), helper::hex(r.checksum)) << r.first << "-" << r.last;
  }
}

// The map's own checksum taken as the format's own tool takes it: quoted
// twice, bmaptool refuses the map for it, and so do we.
TEST(ReadBlockMap, AChecksumQuotedTwiceIsRefusedAsBmaptoolRefusesIt) {
  if (!exists("/usr/bin/bmaptool")) GTEST_SKIP() << "needs bmaptool";
  TempDir dir;
  writeFile(dir / "x.img", pattern(32868, 5));
  const auto bmaptool = [&dir](const std::string& xml) {
    writeFile(dir / "x.bmap", xml);
    return runProcess({"/usr/bin/bmaptool", "copy", "--bmap", dir / "x.bmap", dir / "x.img", dir / "copy"});
  };
  const std::string mismatch = "checksum mismatch for bmap file";
  // Quoted once, the map's checksum passes; bmaptool stops at the ranges',
  // which are not this image's.
  Proc once = bmaptool(seal(xmlOf(Layout{}), HashType::Sha256));
  EXPECT_NE(once.status, 0);
  EXPECT_NE(once.err.find("checksum mismatch for blocks range 0-1"), std::string::npos) << once.err;
  EXPECT_EQ(once.err.find(mismatch), std::string::npos) << once.err;
  Proc twice = bmaptool(quotingItsChecksumTwice());
  EXPECT_NE(twice.status, 0);
  EXPECT_NE(twice.err.find(mismatch), std::string::npos) << twice.err;
  EXPECT_TRUE(message(helper::readBlockMap(dir / "x.bmap"))
                  .starts_with("failed to open bmap: " + dir / "x.bmap" + ": its own checksum is wrong: "));
}

TEST(ReadBlockMap, FileNeverParsedWhenItCannotBeUsed) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir / "x.bmap";
  // Past the bound: refused by its size, none of it read.
  writeFile(path, "");
  ASSERT_EQ(::truncate(path.c_str(), helper::kMostBlockMapBytes + 1), 0);
  EXPECT_EQ(message(helper::readBlockMap(path)),
            "failed to open bmap: " + path + ": larger than 16 MiB, more than any block map needs");
  // One the caller may not read, whoever we are.
  writeFile(path, seal(xmlOf(Layout{}), HashType::Sha256), 0600);
  ASSERT_EQ(::chmod(path.c_str(), isRoot() ? 0600 : 0), 0);
  const helper::OnBehalf nobody =
      isRoot() ? helper::OnBehalf(helper::Caller{65534, 65534, {65534}}) : std::nullopt;
  EXPECT_EQ(message(helper::readBlockMap(path, nobody)),
            "failed to open bmap: open " + path + ": permission denied");
  EXPECT_EQ(message(helper::readBlockMap(dir / "missing")),
            "failed to open bmap: open " + dir / "missing" + ": no such file or directory");
}

}  // namespace
