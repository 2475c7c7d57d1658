/*
 * Finds and decodes a zip's central directory from bytes handed in as spans or fetched through
 * ReadAt. locateDirectory() works back from the end of the file to a DirectoryPlace, and
 * firstFile() walks the records there, sizing each with centralLength() before parseCentral()
 * decodes it. An entry's localOffset counts from the archive's start, while dataStart() takes an
 * offset in the file, so the place's shift has to be added in between. Nothing is kept between
 * calls, and a failed read or a malformed record gives nullopt.
 */
#include "zip_directory.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "channel.h"

namespace helper {

namespace {

constexpr uint32_t kDescriptorSignature = 0x08074B50;
constexpr uint32_t kUnix = 3;
constexpr uint32_t kDos = 0;
constexpr uint32_t kDosDirectory = 0x10;

// The directory kind, apart from FileKind's, which has none for a directory
// that holds nothing.
constexpr uint32_t kDirectoryKind = 0xFF;

// The name outranks the attributes, which are read only for DOS and Unix; an entry from another
// system counts as a regular file unless its name ends in a slash.
uint32_t kindOf(const CentralEntry& e) {
  if (e.slashName) return kDirectoryKind;
  const uint32_t system = e.madeBy >> 8;
  if (system == kDos && (e.external & kDosDirectory) != 0) return kDirectoryKind;
  if (system != kUnix) return 0;
  // The mode sits in the high half: external 0x41ED0000 gives 040755, whose type bits 040000 mean
  // a directory.
  switch ((e.external >> 16) & 0170000) {
    // What zip stores for its standard input: a FIFO's mode over data that
    // libarchive and unzip both take for a regular file's.
    case 0: case 0100000: case 0010000: return 0;
    case 0040000: return kDirectoryKind;
    case 0120000: return kSymlink;
    case 0020000: return kCharDevice;
    case 0060000: return kBlockDevice;
    case 0140000: return kSocket;
    default: return kDirectoryMode;  // no kind at all: not a regular file either
  }
}

}  // namespace

uint16_t le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint64_t le64(std::span<const uint8_t> b, size_t at) {
  return le32(b, at) | (uint64_t{le32(b, at + 4)} << 32);
}

// Bytes are widened to unsigned before the shift: as an int, a top byte of 0x80 or more would
// reach the sign bit.
uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

std::optional<size_t> centralLength(std::span<const uint8_t> bytes) {
  if (bytes.size() < kCentralFixed || le32(bytes, 0) != kCentralSignature) return std::nullopt;
  // Name, extra field and comment follow the fixed part: lengths of 9, 20 and 0 make 46 + 29 = 75.
  // The sum cannot exceed kCentralMost.
  return kCentralFixed + size_t{le16(bytes, 28)} + le16(bytes, 30) + le16(bytes, 32);
}

std::optional<CentralEntry> parseCentral(std::span<const uint8_t> bytes) {
  const auto length = centralLength(bytes);
  if (!length || bytes.size() < *length) return std::nullopt;
  CentralEntry e;
  e.madeBy = le16(bytes, 4);
  e.flags = le16(bytes, 8);
  e.crc = le32(bytes, 16);
  e.compressed = le32(bytes, 20);
  e.uncompressed = le32(bytes, 24);
  e.external = le32(bytes, 38);
  const size_t nameLength = le16(bytes, 28);
  // Without the length test, an empty name would have the last byte of the fixed part looked at
  // instead.
  e.slashName = nameLength > 0 && bytes[kCentralFixed + nameLength - 1] == '/';
  e.localOffset = le32(bytes, 42);
  // A value of all ones stands for the ZIP64 field's, which holds, in
  // order, only the values so marked.
  const bool wideUncompressed = e.uncompressed == 0xFFFFFFFF;
  const bool wideCompressed = e.compressed == 0xFFFFFFFF;
  const bool wideOffset = e.localOffset == 0xFFFFFFFF;
  const size_t wide = size_t{wideUncompressed} + size_t{wideCompressed} + size_t{wideOffset};
  if (wide == 0) return e;
  auto extra = bytes.subspan(kCentralFixed + nameLength, le16(bytes, 30));
  while (extra.size() >= 4) {
    const uint16_t id = le16(extra, 0);
    const size_t size = le16(extra, 2);
    // The loop condition keeps this subtraction from wrapping.
    if (size > extra.size() - 4) return std::nullopt;
    if (id == 0x0001) {
      auto field = extra.subspan(4, size);
      // With only the uncompressed size and the offset marked, wide is 2: the field needs 16
      // bytes, the size at 0 and the offset at 8.
      if (field.size() < 8 * wide) return std::nullopt;
      size_t at = 0;
      if (wideUncompressed) e.uncompressed = le64(field, std::exchange(at, at + 8));
      if (wideCompressed) e.compressed = le64(field, std::exchange(at, at + 8));
      if (wideOffset) e.localOffset = le64(field, at);
      return e;
    }
    extra = extra.subspan(4 + size);
  }
  // A marked value without its ZIP64 field fails the record, so 0xFFFFFFFF is not passed on as a
  // real size or offset.
  return std::nullopt;
}

std::optional<DirectoryPlace> locateDirectory(const ReadAt& readAt, int64_t fileSize) {
  constexpr size_t kEndFixed = 22;
  constexpr size_t kLocatorBytes = 20;
  constexpr size_t kZip64EndFixed = 56;
  // The end record's comment takes at most 0xFFFF bytes, so the record starts within the last
  // 65557 bytes.
  const auto tailBytes = static_cast<size_t>(std::min<int64_t>(fileSize, kEndFixed + 0xFFFF));
  if (tailBytes < kEndFixed) return std::nullopt;
  std::vector<uint8_t> tail(tailBytes);
  const int64_t tailAt = fileSize - static_cast<int64_t>(tailBytes);
  if (!readAt(tailAt, tail)) return std::nullopt;
  // The last end record: a comment may hold anything, another one too.
  size_t end = tailBytes - kEndFixed + 1;
  // The search starts one past the last place a whole record fits and steps down before looking:
  // in a tail of 100 bytes the first look is at 78.
  do {
    if (end == 0) return std::nullopt;
    --end;
  } while (le32(tail, end) != kEndSignature);
  uint64_t bytes = le32(tail, end + 12);
  uint64_t stated = le32(tail, end + 16);
  const int64_t endAt = tailAt + static_cast<int64_t>(end);
  int64_t directoryEnd = endAt;
  // ZIP64: a locator just before the end record points to the record that
  // holds the directory's wide length.
  if (endAt >= static_cast<int64_t>(kLocatorBytes)) {
    std::array<uint8_t, kLocatorBytes> locator{};
    if (!readAt(endAt - static_cast<int64_t>(kLocatorBytes), locator)) return std::nullopt;
    if (le32(locator, 0) == 0x07064B50) {
      const uint64_t at = le64(locator, 8);
      std::array<uint8_t, kZip64EndFixed> record{};
      // Compared unsigned before the cast, so a huge offset cannot turn negative.
      if (at > static_cast<uint64_t>(endAt) || !readAt(static_cast<int64_t>(at), record) ||
          le32(record, 0) != kZip64EndSignature) {
        return std::nullopt;
      }
      bytes = le64(record, 40);
      stated = le64(record, 48);
      // With ZIP64 the directory ends where the wide record begins, not at the plain end record.
      directoryEnd = static_cast<int64_t>(at);
    }
  }
  if (bytes > static_cast<uint64_t>(directoryEnd)) return std::nullopt;
  DirectoryPlace place;
  // The start is counted back from the directory's end, not taken from the stated offset. With the
  // end at 1000, 200 bytes and a stated offset of 700, start is 800 and shift is 100.
  place.start = directoryEnd - static_cast<int64_t>(bytes);
  place.bytes = bytes;
  // The offsets count from the archive's start, which may follow other data.
  if (stated > static_cast<uint64_t>(place.start)) return std::nullopt;
  place.shift = place.start - static_cast<int64_t>(stated);
  place.end = endAt + static_cast<int64_t>(kEndFixed);
  return place;
}

std::optional<CentralEntry> firstFile(const ReadAt& readAt, const DirectoryPlace& place) {
  std::vector<uint8_t> record(kCentralMost);
  uint64_t at = 0;
  while (at + kCentralFixed <= place.bytes) {
    const int64_t offset = place.start + static_cast<int64_t>(at);
    // Two reads a record: the fixed part tells the length, which must fit in the directory before
    // the whole is read.
    if (!readAt(offset, std::span(record).first(kCentralFixed))) return std::nullopt;
    const auto length = centralLength(record);
    if (!length || at + *length > place.bytes) return std::nullopt;
    if (!readAt(offset, std::span(record).first(*length))) return std::nullopt;
    const auto entry = parseCentral(std::span(record).first(*length));
    if (!entry) return std::nullopt;
    if (!isDirectoryEntry(*entry)) return entry;
    at += *length;
  }
  return std::nullopt;
}

std::optional<int64_t> dataStart(const ReadAt& readAt, int64_t offset) {
  std::array<uint8_t, 30> head{};
  if (offset < 0 || !readAt(offset, head) || le32(head, 0) != 0x04034B50) return std::nullopt;
  // The lengths come from the local header itself, since its extra field may differ from the
  // central record's. A name of 9 and an extra field of 28 put the data 67 bytes after offset.
  return offset + 30 + le16(head, 26) + le16(head, 28);
}

bool isDirectoryEntry(const CentralEntry& e) {
  // A directory by name or attributes that holds data is not skipped by firstFile().
  return kindOf(e) == kDirectoryKind && e.uncompressed == 0;
}

uint32_t kindByAttributes(const CentralEntry& e) {
  const uint32_t kind = kindOf(e);
  // kDirectoryKind means something only in here, so callers get kDirectoryMode in its place.
  return kind == kDirectoryKind ? uint32_t{kDirectoryMode} : kind;
}

Descriptor checkDescriptor(std::span<const uint8_t> bytes, const CentralEntry& e) {
  const size_t signature = bytes.size() >= 4 && le32(bytes, 0) == kDescriptorSignature ? 4 : 0;
  // The second try reads the same bytes as having no signature, since a checksum may happen to
  // equal the signature's value.
  for (size_t at : {signature, size_t{0}}) {
    if (bytes.size() < at + 12 || le32(bytes, at) != e.crc) continue;
    // The entry's sizes are 64-bit, so one past 32 bits can match only the wide layout below.
    if (le32(bytes, at + 4) == e.compressed && le32(bytes, at + 8) == e.uncompressed) {
      return Descriptor::Agrees;
    }
    if (bytes.size() >= at + 20 && le64(bytes, at + 4) == e.compressed &&
        le64(bytes, at + 12) == e.uncompressed) {
      return Descriptor::Agrees;
    }
  }
  // No layout agreed, so this only picks the reason. Bytes too short to hold a checksum count as a
  // checksum that disagrees; a matching checksum with its sizes cut off counts as sizes that
  // disagree.
  if (bytes.size() < signature + 4 || le32(bytes, signature) != e.crc) {
    return Descriptor::ChecksumDisagrees;
  }
  return Descriptor::SizesDisagree;
}

}  // namespace helper
