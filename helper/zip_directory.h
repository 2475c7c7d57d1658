// A zip's central directory records, read by hand where libarchive does not
// read them: after a streamed entry (its streaming reader stops at the
// directory's first signature), and a data descriptor it reads past. The
// bytes are the archive's, untrusted: every length is checked against the
// bytes there are before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace helper {

inline constexpr uint32_t kCentralSignature = 0x02014B50;
inline constexpr uint32_t kEndSignature = 0x06054B50;
inline constexpr uint32_t kZip64EndSignature = 0x06064B50;
// The fixed part of a central directory record, and the most one can take.
inline constexpr size_t kCentralFixed = 46;
inline constexpr size_t kCentralMost = kCentralFixed + 3 * size_t{0xFFFF};

// One record of the central directory: what unzip goes by.
struct CentralEntry {
  uint16_t madeBy = 0;  // its high byte the system whose attributes these are
  uint16_t flags = 0;   // bit 3: sizes follow the data in a descriptor
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint32_t external = 0;   // attributes: a Unix mode in the high half on Unix
  uint64_t localOffset = 0;  // of its local header, as the archive counts
  bool slashName = false;  // the name ends in "/": a directory to unzip
};

// Little-endian fields at `at`, which the caller has checked are there.
uint16_t le16(std::span<const uint8_t> b, size_t at);
uint32_t le32(std::span<const uint8_t> b, size_t at);
uint64_t le64(std::span<const uint8_t> b, size_t at);

// The whole length of the record at the front of `bytes`, given at least its
// fixed part; nothing if it is no central directory record.
std::optional<size_t> centralLength(std::span<const uint8_t> bytes);
// The record at the front of `bytes`, which hold all of it; nothing if its
// ZIP64 values are called for and missing.
std::optional<CentralEntry> parseCentral(std::span<const uint8_t> bytes);

// Whether the entry is a directory as counted beside the one file: a name
// ending in "/", or directory attributes, with no data.
bool isDirectoryEntry(const CentralEntry& e);
// The FileKind of an entry that is not a regular file by its attributes; 0
// for a regular file.
uint32_t kindByAttributes(const CentralEntry& e);

// Where a file with offsets keeps its central directory, found from the end
// record (and the ZIP64 one it points to) as unzip finds it.
struct DirectoryPlace {
  int64_t start = 0;   // of its first record
  uint64_t bytes = 0;  // its length
  int64_t shift = 0;   // what comes before the archive: add to its offsets
  int64_t end = 0;     // where the end record ends: only its comment follows
};
// Reads `into` whole at an offset; false if the file ends first.
using ReadAt = std::function<bool(int64_t, std::span<uint8_t>)>;
// Nothing if there is no end record, or its numbers point outside the file.
std::optional<DirectoryPlace> locateDirectory(const ReadAt& readAt, int64_t fileSize);

// The first record of the directory that is not a directory entry, read
// one record at a time within its bounds; nothing if there is none, or a
// record is malformed.
std::optional<CentralEntry> firstFile(const ReadAt& readAt, const DirectoryPlace& place);

// Where the data of the entry whose local header is at `offset` begins;
// nothing if no local header is there.
std::optional<int64_t> dataStart(const ReadAt& readAt, int64_t offset);

// What a data descriptor says against the central directory.
enum class Descriptor : uint8_t { Agrees, SizesDisagree, ChecksumDisagrees };
// The descriptor at the front of `bytes` (up to 24 of them: with or without
// its signature, its sizes in 32 or 64 bits), held to the entry's record.
Descriptor checkDescriptor(std::span<const uint8_t> bytes, const CentralEntry& e);

}  // namespace helper
