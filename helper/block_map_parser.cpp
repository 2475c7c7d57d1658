/*
 * Turns a block map's XML into a string of framed records and sends it from the child. expat calls
 * back for each start tag, piece of text and end tag; the handlers share depth_, which tells the
 * root (1), its fields (2) and the ranges (3) apart, and text_, which gathers one element's text
 * until its end tag turns it into a record. The first refusal adds a failure record and ends the
 * stream there; a file read through ends it with kEnd. Numbers are checked for form alone, not
 * against each other.
 */
#include "block_map_parser.h"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "hex.h"

namespace helper {

namespace {

using namespace map_records;

std::string record(Tag tag, int64_t a = 0, int64_t b = 0, int64_t c = 0,
                   std::string_view payload = {}) {
  return encodeFrame(tag, a, b, c, payload);
}

std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Decimal digits and nothing else: no sign, no spaces inside.
enum class Number : uint8_t { Good, NotNumber, TooLarge };
// The digits are checked first because from_chars alone would take a leading minus and stop
// quietly at the first other character: "-5" and "12a" are both NotNumber, as is empty text.
// Leading zeros pass, so "007" is 7; 9223372036854775808, one past int64_t, is TooLarge.
Number decimal(std::string_view text, int64_t& out) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return Number::NotNumber;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) return Number::TooLarge;
  return ec == std::errc() && end == text.data() + text.size() ? Number::Good : Number::NotNumber;
}

// ---- The XML, read with expat ----

class MapReader {
 public:
  MapReader() : parser_(XML_ParserCreate(nullptr)) {}
  // The parser handle is owned here and expat keeps this object's address, so a copy would free
  // the handle twice.
  MapReader(const MapReader&) = delete;
  MapReader& operator=(const MapReader&) = delete;
  ~MapReader() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
  }

  std::string read(std::string_view xml);

 private:
  static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char** attributes) {
    static_cast<MapReader*>(self)->start(name, attributes);
  }
  static void XMLCALL onEnd(void* self, const XML_Char* /*name*/) {
    static_cast<MapReader*>(self)->end();
  }
  static void XMLCALL onText(void* self, const XML_Char* text, int length) {
    static_cast<MapReader*>(self)->text({text, static_cast<size_t>(length)});
  }
  static void XMLCALL onDoctype(void* self, const XML_Char* /*name*/, const XML_Char* /*sysid*/,
                                const XML_Char* /*pubid*/, int /*internal*/) {
    // An internal subset is where entities are declared, and with them
    // every expansion bomb: refused before expat reads any of it.
    static_cast<MapReader*>(self)->refuse(kDocumentType);
  }

  void start(std::string_view name, const XML_Char** attributes);
  void startRoot(std::string_view name, const XML_Char** attributes);
  void startField(std::string_view name);
  void startRange(const XML_Char** attributes);
  void end();
  void endField();
  void endRange();
  void text(std::string_view text);
  void refuse(Refusal why, int64_t b = 0, int64_t c = 0);
  // The line expat is at, for a refusal that points there.
  [[nodiscard]] int64_t line() const {
    return static_cast<int64_t>(XML_GetCurrentLineNumber(parser_));
  }

  XML_Parser parser_;
  std::string records_;
  bool failed_ = false;
  int depth_ = 0;

  bool inBlockMap_ = false;
  bool blockMapSeen_ = false;
  std::array<bool, kFields.size()> seen_{};

  // The element whose text is being taken, at depth_ == textDepth_.
  int textDepth_ = 0;
  Tag textTag_ = kEnd;
  std::string text_;
  RangeKind rangeKind_ = kNoChecksum;
  std::string rangeChecksum_;
};

// Stopping makes XML_Parse return an error, which read() passes here again as kNotWellFormed;
// failed_ drops that one, so the first reason is the only one sent. expat may still make a
// callback or two after the stop, which is why the handlers test failed_ as well.
void MapReader::refuse(Refusal why, int64_t b, int64_t c) {
  if (failed_) return;
  failed_ = true;
  records_ += record(kFailure, why, b, c);
  (void)XML_StopParser(parser_, XML_FALSE);
}

std::string MapReader::read(std::string_view xml) {
  if (parser_ == nullptr) return record(kFailure, kNoMemoryForXml);
  // expat salts its hash tables from getrandom(2), which the sandbox
  // forbids; a fixed salt costs nothing against a file this small and
  // bounded.
  (void)XML_SetHashSalt(parser_, 0x9e3779b9UL);
  (void)XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, onStart, onEnd);
  XML_SetCharacterDataHandler(parser_, onText);
  XML_SetStartDoctypeDeclHandler(parser_, onDoctype);
  // In pieces, so that text past kMostText is refused after one piece, not
  // once expat has gone through all of it.
  constexpr size_t kPiece = 64 << 10;
  size_t at = 0;
  for (;;) {
    // A file of 150000 bytes goes in as 65536, 65536 and 18928. An empty one still gets one call,
    // of no bytes and marked last, which expat fails for want of a root element.
    const size_t n = std::min(kPiece, xml.size() - at);
    const bool last = at + n == xml.size();
    if (XML_Parse(parser_, xml.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      refuse(kNotWellFormed, XML_GetErrorCode(parser_), line());
      return records_;
    }
    if (failed_) return records_;
    at += n;
    if (last) break;
  }
  return records_ + record(kEnd);
}

void MapReader::start(std::string_view name, const XML_Char** attributes) {
  if (failed_) return;
  // Elements of no interest are counted too, so that each end tag brings depth_ back to where its
  // start tag found it. With kMostDepth at 16, the seventeenth open element is refused.
  if (++depth_ > kMostDepth) {
    refuse(kTooDeep);
    return;
  }
  if (depth_ == 1) {
    startRoot(name, attributes);
  } else if (depth_ == 2) {
    startField(name);
  } else if (depth_ == 3 && inBlockMap_ && name == "Range") {
    startRange(attributes);
  }
}

void MapReader::startRoot(std::string_view name, const XML_Char** attributes) {
  if (name != "bmap") {
    refuse(kRootNotBmap, 0, line());
    return;
  }
  for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
    if (std::string_view(a[0]) != "version") continue;
    const std::string_view version = trimmed(a[1]);
    // "2.0" gives 2 and 0; "2" is refused for want of a dot, and "1.4.1" because "4.1" is not all
    // digits.
    const size_t dot = version.find('.');
    int64_t major = 0;
    int64_t minor = 0;
    if (dot == std::string_view::npos || decimal(version.substr(0, dot), major) != Number::Good ||
        decimal(version.substr(dot + 1), minor) != Number::Good ||
        major > std::numeric_limits<int32_t>::max() ||
        minor > std::numeric_limits<int32_t>::max()) {
      refuse(kVersionNotNumber, 0, line());
      return;
    }
    records_ += record(kVersion, major, minor);
    return;
  }
  refuse(kNoVersion);
}

void MapReader::startField(std::string_view name) {
  if (name == "BlockMap") {
    if (blockMapSeen_) {
      refuse(kTwice, kBlockMapNamed);
      return;
    }
    blockMapSeen_ = inBlockMap_ = true;
    return;
  }
  const auto* field = std::ranges::find(kFields, name, &Field::name);
  // An unknown element is passed over; textDepth_ stays 0, so its text is dropped as well.
  if (field == kFields.end()) return;
  // This keeps the header's records ahead of every range's in the stream.
  if (blockMapSeen_) {
    refuse(kAfterBlockMap, field->tag);
    return;
  }
  auto& seen = seen_.at(static_cast<size_t>(field - kFields.begin()));
  if (seen) {
    refuse(kTwice, field->tag);
    return;
  }
  seen = true;
  textDepth_ = depth_;
  textTag_ = field->tag;
  text_.clear();
}

void MapReader::startRange(const XML_Char** attributes) {
  // Without this reset, a range that gives no checksum would be sent with the previous range's.
  rangeKind_ = kNoChecksum;
  rangeChecksum_.clear();
  for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
    const std::string_view name(a[0]);
    const RangeKind kind = name == "chksum" ? kChksumAttribute
                           : name == "sha1" ? kSha1Attribute
                                            : kNoChecksum;
    if (kind == kNoChecksum) continue;
    const std::string_view value = trimmed(a[1]);
    if (value.size() > kMostText) {
      refuse(kTextTooLong, kind == kChksumAttribute ? kChksumNamed : kSha1Named);
      return;
    }
    auto bytes = parseHex(value);
    if (!bytes) {
      refuse(kChecksumNotHex, 0, line());
      return;
    }
    // Where both are given, the one of the newer versions counts.
    if (kind > rangeKind_) {
      // RangeKind's values rank the attributes: chksum (2) replaces sha1 (1), and a sha1 met after
      // a chksum is passed over, so their order in the tag does not matter.
      rangeKind_ = kind;
      rangeChecksum_ = std::move(*bytes);
    }
  }
  textDepth_ = depth_;
  textTag_ = kRange;
  text_.clear();
}

void MapReader::text(std::string_view text) {
  // Only the text right inside a field counts, none of an element in it.
  if (failed_ || textDepth_ == 0 || depth_ != textDepth_) return;
  // expat may hand over one element's text in several calls, so the limit is on the sum, white
  // space included.
  if (text_.size() + text.size() > kMostText) {
    refuse(kTextTooLong, textTag_);
    return;
  }
  text_ += text;
}

void MapReader::end() {
  if (failed_) return;
  // An element nested in a field ends at a greater depth and leaves the field's text open.
  if (textDepth_ != 0 && depth_ == textDepth_) {
    textDepth_ = 0;
    if (textTag_ == kRange) {
      endRange();
    } else {
      endField();
    }
  } else if (depth_ == 2) {
    inBlockMap_ = false;
  }
  --depth_;
}

void MapReader::endField() {
  const std::string_view value = trimmed(text_);
  switch (textTag_) {
    case kChecksumType:
      if (value == "sha1") {
        records_ += record(kChecksumType, 1);
      } else if (value == "sha256") {
        records_ += record(kChecksumType, 2);
      } else {
        refuse(kUnknownChecksumType, 0, line());
      }
      return;
    case kFileChecksum:
    case kFileSha1:
      records_ += record(textTag_, 0, 0, 0, value);
      return;
    default:
      break;
  }
  // Only the four sizes and counts get this far. An empty element has no digits, so it is refused
  // as NotNumber.
  int64_t number = 0;
  switch (decimal(value, number)) {
    case Number::Good:
      records_ += record(textTag_, number);
      return;
    case Number::TooLarge:
      refuse(kNumberTooLarge, textTag_);
      return;
    case Number::NotNumber:
      refuse(kNotNumber, textTag_, line());
      return;
  }
}

void MapReader::endRange() {
  // "0-7" is blocks 0 to 7 and "12" is block 12 alone, first and last. "5-" is refused, its second
  // half being empty. "7-3" goes out as it stands: the order is not checked here.
  const std::string_view value = trimmed(text_);
  const size_t dash = value.find('-');
  const std::string_view first = trimmed(value.substr(0, dash));
  const std::string_view last = dash == std::string_view::npos ? first : trimmed(value.substr(dash + 1));
  int64_t from = 0;
  int64_t to = 0;
  if (decimal(first, from) != Number::Good || decimal(last, to) != Number::Good) {
    refuse(kRangeNotBlocks, 0, line());
    return;
  }
  if (rangeKind_ == kNoChecksum) {
    refuse(kRangeWithoutChecksum, from, to);
    return;
  }
  records_ += record(kRange, from, to, rangeKind_, rangeChecksum_);
}

}  // namespace

std::string parseBlockMapRecords(std::string_view xml) {
  // expat counts in int; no block map comes near it, and the file is
  // bounded far below it before this runs.
  if (xml.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return record(kFailure, kTooLargeForXml);
  }
  MapReader reader;
  return reader.read(xml);
}

void MapParser::run(int out) {
  // The records are complete before the first byte is sent. A refused file ends the child with
  // kChildDone too, as the refusal is told in the records.
  sendFrames(out, parseBlockMapRecords(xml_));
  endChild(kChildDone);
}

}  // namespace helper
