// The block map parser: what runs in the child that reads a block map's XML
// (expat) with no rights of ours, and the records it sends back, one frame
// each (sandboxed_child.h). It holds no descriptor but its pipe: it parses
// the copy of the file it was forked with, the very bytes whose checksum we
// compute. Our side, which checks every record, is block_map.h.
//
// Nothing it sends is text we show: a refusal is a code and numbers (a
// line, a count, which field), worded by us.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "sandboxed_child.h"

namespace helper {

namespace map_records {

// The records' frame types. In a frame's a, b and c, and its payload:
enum Tag : uint8_t {
  kVersion = 1,    // a: major, b: minor
  kImageSize,      // a: the number
  kBlockSize,      // a
  kBlocksCount,    // a
  kMappedBlocks,   // a
  kChecksumType,   // a: 1 for sha1, 2 for sha256
  kFileChecksum,   // payload: BmapFileChecksum's text, as the file has it
  kFileSha1,       // payload: BmapFileSHA1's text, as the file has it
  kRange,          // a: first, b: last, c: RangeKind; payload: the checksum's bytes
  kFailure,        // a: Refusal; b and c as it says
  kEnd,            // nothing follows
};
enum RangeKind : uint8_t { kNoChecksum = 0, kSha1Attribute = 1, kChksumAttribute = 2 };

// The header's fields, each a child of the root, by their record's tag.
struct Field {
  std::string_view name;
  Tag tag;
};
inline constexpr std::array kFields{
    Field{"ImageSize", kImageSize},       Field{"BlockSize", kBlockSize},
    Field{"BlocksCount", kBlocksCount},   Field{"MappedBlocksCount", kMappedBlocks},
    Field{"ChecksumType", kChecksumType}, Field{"BmapFileChecksum", kFileChecksum},
    Field{"BmapFileSHA1", kFileSha1},
};

// What a refusal names: a header field by its tag, a range by kRange, or one
// of these.
enum Named : uint8_t { kBlockMapNamed = 16, kChksumNamed, kSha1Named };

// Why the parser refused the file. "line" is expat's, counted from 1.
enum Refusal : uint8_t {
  kNoMemoryForXml = 1,   // expat had no memory
  kTooLargeForXml,       // past what expat counts in
  kNotWellFormed,        // b: expat's error code, c: the line
  kDocumentType,         // a <!DOCTYPE, refused before anything in it is read
  kTooDeep,              // elements nest deeper than kMostDepth
  kRootNotBmap,          // c: the line
  kNoVersion,            // the root has no version attribute
  kVersionNotNumber,     // c: the line
  kTextTooLong,          // b: what (a field, kRange, an attribute): past kMostText
  kTwice,                // b: what (a field or the BlockMap)
  kAfterBlockMap,        // b: the field
  kNotNumber,            // b: the field, c: the line
  kNumberTooLarge,       // b: the field
  kUnknownChecksumType,  // c: the line
  kRangeNotBlocks,       // c: the line
  kRangeWithoutChecksum,  // b: first block, c: last block
  kChecksumNotHex,       // c: the line
};

// Text the parser takes from the file: a field's or an attribute's. Nothing
// in a block map is longer; a longer one is refused as it comes, so a huge
// text is never held.
inline constexpr size_t kMostText = 256;
// Deeper than any block map nests, and shallow enough that a file of
// nothing but start tags does not make the parser grow without end.
inline constexpr int kMostDepth = 16;

}  // namespace map_records

// Parses `xml` (the whole file) and returns the records it would send, a
// frame each. Never fails: a file it cannot read becomes a failure record.
std::string parseBlockMapRecords(std::string_view xml);

// The map parser child's work: parses `xml`, its copy of the file, and
// sends the records.
class MapParser final : public ChildWork {
 public:
  explicit MapParser(std::string_view xml) : xml_(xml) {}
  [[noreturn]] void run(int out) override;

 private:
  std::string_view xml_;
};

}  // namespace helper
