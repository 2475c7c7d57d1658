// The central directory's records, read by hand from untrusted bytes: every
// length held to the bytes there are, each form of a data descriptor, and
// the kinds the attributes give.
#include "zip_directory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "channel.h"

namespace {

using helper::CentralEntry;
using helper::Descriptor;

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}
void put64(std::vector<uint8_t>& b, uint64_t v) {
  put32(b, static_cast<uint32_t>(v));
  put32(b, static_cast<uint32_t>(v >> 32));
}

// A record: sizes of all ones call for `extra`'s ZIP64 field.
std::vector<uint8_t> record(const std::string& name, uint32_t mode, uint32_t compressed,
                            uint32_t uncompressed, const std::vector<uint8_t>& extra = {}) {
  std::vector<uint8_t> b;
  put32(b, helper::kCentralSignature);
  put16(b, 0x314);  // made by Unix
  put16(b, 20);
  put16(b, 8);  // sizes follow the data
  put16(b, 8);
  put32(b, 0);
  put32(b, 0x12345678);
  put32(b, compressed);
  put32(b, uncompressed);
  put16(b, static_cast<uint16_t>(name.size()));
  put16(b, static_cast<uint16_t>(extra.size()));
  put16(b, 0);
  put16(b, 0);
  put16(b, 0);
  put32(b, mode << 16);
  put32(b, 0);
  b.insert(b.end(), name.begin(), name.end());
  b.insert(b.end(), extra.begin(), extra.end());
  return b;
}

TEST(ZipDirectory, ReadsARecordAndItsWideSizes) {
  const auto plain = helper::parseCentral(record("disk.img", 0100644, 10, 20));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->compressed, 10U);
  EXPECT_EQ(plain->uncompressed, 20U);
  EXPECT_EQ(helper::kindByAttributes(*plain), 0U);

  std::vector<uint8_t> zip64;
  put16(zip64, 1);
  put16(zip64, 16);
  put64(zip64, uint64_t{5} << 32);  // uncompressed first
  put64(zip64, uint64_t{4} << 32);
  const auto wide = helper::parseCentral(record("disk.img", 0100644, ~0U, ~0U, zip64));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->uncompressed, uint64_t{5} << 32);
  EXPECT_EQ(wide->compressed, uint64_t{4} << 32);
}

TEST(ZipDirectory, RefusesLengthsPastItsBytes) {
  auto full = record("disk.img", 0100644, 10, 20);
  // Cut anywhere: never read past the end.
  for (size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(helper::parseCentral(std::span(full).first(n))) << n;
  }
  // Wide sizes called for with no ZIP64 field, or one too short for them.
  EXPECT_FALSE(helper::parseCentral(record("disk.img", 0100644, ~0U, 20)));
  std::vector<uint8_t> shortField;
  put16(shortField, 1);
  put16(shortField, 8);
  put64(shortField, 1);
  EXPECT_FALSE(helper::parseCentral(record("disk.img", 0100644, ~0U, ~0U, shortField)));
  // An extra field whose length runs past the extra data.
  std::vector<uint8_t> overrun;
  put16(overrun, 1);
  put16(overrun, 200);
  EXPECT_FALSE(helper::parseCentral(record("disk.img", 0100644, ~0U, 20, overrun)));
}

TEST(ZipDirectory, KindsByAttributesAndName) {
  struct Row {
    std::string name;
    uint32_t mode;
    uint32_t size;
    bool directory;
    uint32_t kind;
  };
  for (const Row& row : {Row{"link", 0120777, 8, false, helper::kSymlink},
                         Row{"dev", 0020644, 0, false, helper::kCharDevice},
                         Row{"blk", 0060644, 0, false, helper::kBlockDevice},
                         Row{"sock", 0140644, 0, false, helper::kSocket},
                         // What zip stores for its standard input.
                         Row{"-", 0010600, 100, false, 0},
                         Row{"d/", 0040755, 0, true, helper::kDirectoryMode},
                         Row{"d", 0040755, 0, true, helper::kDirectoryMode},
                         Row{"d", 0040755, 100, false, helper::kDirectoryMode},
                         Row{"f/", 0100644, 0, true, helper::kDirectoryMode}}) {
    SCOPED_TRACE(row.name);
    const auto e = helper::parseCentral(record(row.name, row.mode, row.size, row.size));
    ASSERT_TRUE(e);
    EXPECT_EQ(helper::isDirectoryEntry(*e), row.directory);
    EXPECT_EQ(helper::kindByAttributes(*e), row.kind);
  }
}

TEST(ZipDirectory, DescriptorInEachFormAgainstTheDirectory) {
  CentralEntry e;
  e.crc = 0x12345678;
  e.compressed = 100;
  e.uncompressed = 300;
  const auto form = [&](bool signature, bool wide, uint32_t crc, uint64_t c, uint64_t u) {
    std::vector<uint8_t> b;
    if (signature) put32(b, 0x08074B50);
    put32(b, crc);
    if (wide) {
      put64(b, c);
      put64(b, u);
    } else {
      put32(b, static_cast<uint32_t>(c));
      put32(b, static_cast<uint32_t>(u));
    }
    // What follows the descriptor: the next header.
    put32(b, helper::kCentralSignature);
    return helper::checkDescriptor(std::span(b).first(std::min<size_t>(b.size(), 24)), e);
  };
  for (bool signature : {true, false}) {
    for (bool wide : {true, false}) {
      SCOPED_TRACE(std::to_string(signature) + std::to_string(wide));
      EXPECT_EQ(form(signature, wide, e.crc, 100, 300), Descriptor::Agrees);
      EXPECT_EQ(form(signature, wide, e.crc, 100, 301), Descriptor::SizesDisagree);
      EXPECT_EQ(form(signature, wide, e.crc, 99, 300), Descriptor::SizesDisagree);
      EXPECT_EQ(form(signature, wide, e.crc ^ 1, 100, 300), Descriptor::ChecksumDisagrees);
    }
  }
  // Too few bytes for any form.
  std::vector<uint8_t> little{0x78, 0x56, 0x34, 0x12};
  EXPECT_NE(helper::checkDescriptor(little, e), Descriptor::Agrees);
}

TEST(ZipDirectory, LocatesTheDirectoryPastAPrefixAndAComment) {
  std::vector<uint8_t> file(50, 'x');  // what comes before the archive
  const auto cd = record("disk.img", 0100644, 10, 20);
  const auto start = static_cast<int64_t>(file.size());
  file.insert(file.end(), cd.begin(), cd.end());
  put32(file, helper::kEndSignature);
  put16(file, 0);
  put16(file, 0);
  put16(file, 1);
  put16(file, 1);
  put32(file, static_cast<uint32_t>(cd.size()));
  put32(file, 0);  // as the archive counts: from its start
  const std::string comment = "a comment";
  put16(file, static_cast<uint16_t>(comment.size()));
  file.insert(file.end(), comment.begin(), comment.end());
  const helper::ReadAt readAt = [&file](int64_t at, std::span<uint8_t> into) {
    if (at < 0 || static_cast<size_t>(at) + into.size() > file.size()) return false;
    std::memcpy(into.data(), file.data() + at, into.size());
    return true;
  };
  const auto found = helper::locateDirectory(readAt, static_cast<int64_t>(file.size()));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->start, start);
  EXPECT_EQ(found->shift, start);
  const auto first = helper::firstFile(readAt, *found);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->uncompressed, 20U);
}

// The fuzz target's seeds (make_seeds.py writes them) reach past the
// signatures and lengths to the checks behind them: each archive has its
// directory, a first file in it and that file's data; a directory alone
// starts with a whole record. The seeds of numbers only the target reads.
TEST(ZipDirectory, FuzzSeedsReachTheChecks) {
  size_t archives = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ZIP_DIRECTORY_CORPUS)) {
    const std::string name = entry.path().filename();
    SCOPED_TRACE(name);
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), {}};
    if (name == "directory-only") {
      EXPECT_TRUE(helper::parseCentral(file));
      continue;
    }
    if (!name.ends_with(".zip")) continue;
    ++archives;
    const helper::ReadAt readAt = [&file](int64_t at, std::span<uint8_t> into) {
      if (at < 0 || static_cast<size_t>(at) + into.size() > file.size()) return false;
      std::memcpy(into.data(), file.data() + at, into.size());
      return true;
    };
    const auto place = helper::locateDirectory(readAt, static_cast<int64_t>(file.size()));
    ASSERT_TRUE(place);
    const auto first = helper::firstFile(readAt, *place);
    ASSERT_TRUE(first);
    EXPECT_TRUE(helper::dataStart(readAt, place->shift + static_cast<int64_t>(first->localOffset)));
  }
  EXPECT_GE(archives, 10U);
}

}  // namespace
