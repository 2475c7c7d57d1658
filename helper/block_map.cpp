#include "block_map.h"

#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <csignal>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "child.h"
#include "sandbox.h"

namespace helper {

namespace {

// ---- The records, as both ends see them ----

// One record: this head, then `length` bytes. Both ends are this machine:
// the fields are in its own byte order. A field its tag does not use is 0.
struct RecordHead {
  uint32_t tag;
  uint32_t length;  // the bytes after the head
  int64_t a;
  int64_t b;
};
static_assert(sizeof(RecordHead) == 24 && offsetof(RecordHead, a) == 8 &&
              offsetof(RecordHead, b) == 16);

enum Tag : uint8_t {
  kVersion = 1,    // a: major, b: minor
  kImageSize,      // a: the number
  kBlockSize,      // a
  kBlocksCount,    // a
  kMappedBlocks,   // a
  kChecksumType,   // a: 1 for sha1, 2 for sha256
  kFileChecksum,   // BmapFileChecksum's text, as the file has it
  kFileSha1,       // BmapFileSHA1's text, as the file has it
  kRange,          // a: first, b: last; one byte (RangeKind), then the checksum's bytes
  kFailure,        // the reason, as the child words it
  kEnd,            // nothing follows
};
enum RangeKind : uint8_t { kNoChecksum = 0, kSha1Attribute = 1, kChksumAttribute = 2 };

// Text the child takes from the file: a field's or an attribute's. Nothing
// in a block map is longer; a longer one is refused as it comes, so a huge
// text is never held.
constexpr size_t kMostText = 256;
// What the child quotes of the file in a reason.
constexpr size_t kMostQuoted = 40;
constexpr size_t kMostReason = 512;
// Deeper than any block map nests, and shallow enough that a file of
// nothing but start tags does not make the child's parser grow without end.
constexpr int kMostDepth = 16;
// The child's records are at most about the size of the file; anything
// well past it is not what our child sends.
constexpr size_t kRecordSlack = 4096;

constexpr std::string_view kMalformed = "block map parser sent malformed records";
constexpr std::string_view kTooLarge = "larger than 16 MiB, more than any block map needs";
constexpr std::string_view kNoSandboxReason = "block map parser could not give up its rights";

std::string record(Tag tag, int64_t a, int64_t b, std::string_view payload = {}) {
  const RecordHead head{tag, static_cast<uint32_t>(payload.size()), a, b};
  std::string bytes(sizeof head, '\0');
  std::memcpy(bytes.data(), &head, sizeof head);
  bytes += payload;
  return bytes;
}

std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Decimal digits and nothing else: no sign, no spaces inside.
enum class Number : uint8_t { Good, NotNumber, TooLarge };
Number decimal(std::string_view text, int64_t& out) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return Number::NotNumber;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) return Number::TooLarge;
  return ec == std::errc() && end == text.data() + text.size() ? Number::Good : Number::NotNumber;
}

std::string quoted(std::string_view text) {
  if (text.size() > kMostQuoted) return "\"" + std::string(text.substr(0, kMostQuoted)) + "...\"";
  return "\"" + std::string(text) + "\"";
}

// ---- The child's end: the XML, read with expat ----

// The header's fields, each a child of the root.
struct Field {
  std::string_view name;
  Tag tag;
};
constexpr std::array kFields{
    Field{"ImageSize", kImageSize},       Field{"BlockSize", kBlockSize},
    Field{"BlocksCount", kBlocksCount},   Field{"MappedBlocksCount", kMappedBlocks},
    Field{"ChecksumType", kChecksumType}, Field{"BmapFileChecksum", kFileChecksum},
    Field{"BmapFileSHA1", kFileSha1},
};

class MapReader {
 public:
  MapReader() : parser_(XML_ParserCreate(nullptr)) {}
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
    static_cast<MapReader*>(self)->refuse("declares a document type, which a block map never has");
  }

  void start(std::string_view name, const XML_Char** attributes);
  void startRoot(std::string_view name, const XML_Char** attributes);
  void startField(std::string_view name);
  void startRange(const XML_Char** attributes);
  void end();
  void endField();
  void endRange();
  void text(std::string_view text);
  void refuse(std::string_view reason);

  XML_Parser parser_;
  std::string records_;
  bool failed_ = false;
  int depth_ = 0;

  bool inBlockMap_ = false;
  bool blockMapSeen_ = false;
  std::array<bool, kFields.size()> seen_{};

  // The element whose text is being taken, at depth_ == textDepth_.
  int textDepth_ = 0;
  std::string_view textName_;
  Tag textTag_ = kEnd;
  std::string text_;
  RangeKind rangeKind_ = kNoChecksum;
  std::string rangeChecksum_;
};

void MapReader::refuse(std::string_view reason) {
  if (failed_) return;
  failed_ = true;
  records_ += record(kFailure, 0, 0, reason.substr(0, kMostReason));
  (void)XML_StopParser(parser_, XML_FALSE);
}

std::string MapReader::read(std::string_view xml) {
  if (parser_ == nullptr) return record(kFailure, 0, 0, "not enough memory to read the XML");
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
    const size_t n = std::min(kPiece, xml.size() - at);
    const bool last = at + n == xml.size();
    if (XML_Parse(parser_, xml.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      if (!failed_) {
        refuse("not well-formed XML: " +
               lowerFirst(XML_ErrorString(XML_GetErrorCode(parser_))) + " at line " +
               std::to_string(XML_GetCurrentLineNumber(parser_)));
      }
      return records_;
    }
    if (failed_) return records_;
    at += n;
    if (last) break;
  }
  return records_ + record(kEnd, 0, 0);
}

void MapReader::start(std::string_view name, const XML_Char** attributes) {
  if (failed_) return;
  if (++depth_ > kMostDepth) {
    refuse("elements nest deeper than 16 levels");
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
    refuse("the root element is " + quoted(name) + ", not bmap");
    return;
  }
  for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
    if (std::string_view(a[0]) != "version") continue;
    const std::string_view version = trimmed(a[1]);
    const size_t dot = version.find('.');
    int64_t major = 0;
    int64_t minor = 0;
    if (dot == std::string_view::npos || decimal(version.substr(0, dot), major) != Number::Good ||
        decimal(version.substr(dot + 1), minor) != Number::Good ||
        major > std::numeric_limits<int32_t>::max() ||
        minor > std::numeric_limits<int32_t>::max()) {
      refuse("version " + quoted(version) + " is not a version number");
      return;
    }
    records_ += record(kVersion, major, minor);
    return;
  }
  refuse("bmap has no version attribute");
}

void MapReader::startField(std::string_view name) {
  if (name == "BlockMap") {
    if (blockMapSeen_) {
      refuse(std::string(name) + " appears twice");
      return;
    }
    blockMapSeen_ = inBlockMap_ = true;
    return;
  }
  const auto* field = std::ranges::find(kFields, name, &Field::name);
  if (field == kFields.end()) return;
  if (blockMapSeen_) {
    refuse(std::string(name) + " comes after the BlockMap");
    return;
  }
  auto& seen = seen_.at(static_cast<size_t>(field - kFields.begin()));
  if (seen) {
    refuse(std::string(name) + " appears twice");
    return;
  }
  seen = true;
  textDepth_ = depth_;
  textName_ = field->name;
  textTag_ = field->tag;
  text_.clear();
}

void MapReader::startRange(const XML_Char** attributes) {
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
      refuse(std::string(name) + " is longer than 256 bytes");
      return;
    }
    auto bytes = parseHex(value);
    if (!bytes) {
      refuse("a range's checksum " + quoted(value) + " is not hex digits");
      return;
    }
    // Where both are given, the one of the newer versions counts.
    if (kind > rangeKind_) {
      rangeKind_ = kind;
      rangeChecksum_ = std::move(*bytes);
    }
  }
  textDepth_ = depth_;
  textName_ = "Range";
  textTag_ = kRange;
  text_.clear();
}

void MapReader::text(std::string_view text) {
  // Only the text right inside a field counts, none of an element in it.
  if (failed_ || textDepth_ == 0 || depth_ != textDepth_) return;
  if (text_.size() + text.size() > kMostText) {
    refuse(std::string(textName_) + " is longer than 256 bytes");
    return;
  }
  text_ += text;
}

void MapReader::end() {
  if (failed_) return;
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
        records_ += record(kChecksumType, 1, 0);
      } else if (value == "sha256") {
        records_ += record(kChecksumType, 2, 0);
      } else {
        refuse("ChecksumType " + quoted(value) + " is not sha1 or sha256");
      }
      return;
    case kFileChecksum:
    case kFileSha1:
      records_ += record(textTag_, 0, 0, value);
      return;
    default:
      break;
  }
  int64_t number = 0;
  switch (decimal(value, number)) {
    case Number::Good:
      records_ += record(textTag_, number, 0);
      return;
    case Number::TooLarge:
      refuse(std::string(textName_) + " is too large");
      return;
    case Number::NotNumber:
      refuse(std::string(textName_) + " " + quoted(value) + " is not a number");
      return;
  }
}

void MapReader::endRange() {
  const std::string_view value = trimmed(text_);
  const size_t dash = value.find('-');
  const std::string_view first = trimmed(value.substr(0, dash));
  const std::string_view last = dash == std::string_view::npos ? first : trimmed(value.substr(dash + 1));
  int64_t from = 0;
  int64_t to = 0;
  if (decimal(first, from) != Number::Good || decimal(last, to) != Number::Good) {
    refuse("range " + quoted(value) + " is not a block or two joined by -");
    return;
  }
  if (rangeKind_ == kNoChecksum) {
    refuse("range " + quoted(value) + " has no checksum");
    return;
  }
  records_ += record(kRange, from, to, static_cast<char>(rangeKind_) + rangeChecksum_);
}

// ---- Our end: the records, checked ----

constexpr int64_t kMostInt = std::numeric_limits<int64_t>::max();

std::string versionText(int64_t major, int64_t minor) {
  return std::to_string(major) + "." + std::to_string(minor);
}

std::string blocks(int64_t first, int64_t last) {
  return first == last ? std::to_string(first)
                       : std::to_string(first) + "-" + std::to_string(last);
}

class RecordChecker {
 public:
  explicit RecordChecker(std::string_view file) : file_(file) {}
  Result<BlockMap> check(std::string_view records);

 private:
  // Fails with the error the record makes, malformed or refused.
  Outcome take(const RecordHead& head, std::string_view payload);
  Outcome header(const RecordHead& head, std::string_view payload);
  Outcome headerDone();
  Outcome fileChecksum(std::string_view name, std::string_view text);
  Outcome range(const RecordHead& head, std::string_view payload);
  Outcome finish();

  std::string_view file_;
  BlockMap map_;
  int64_t major_ = -1;
  int64_t minor_ = -1;
  std::array<bool, kEnd + 1> seen_{};
  std::string fileChecksum_;
  std::string fileSha1_;
  bool headerDone_ = false;
  int64_t mapped_ = 0;  // the ranges' blocks so far
  bool ended_ = false;
};

[[nodiscard]] std::unexpected<Error> malformed() { return fail(std::string(kMalformed)); }

Result<BlockMap> RecordChecker::check(std::string_view records) {
  while (!records.empty()) {
    // Nothing may follow the end.
    if (ended_ || records.size() < sizeof(RecordHead)) return malformed();
    RecordHead head{};
    std::memcpy(&head, records.data(), sizeof head);
    records.remove_prefix(sizeof head);
    if (head.length > records.size()) return malformed();
    const std::string_view payload = records.substr(0, head.length);
    records.remove_prefix(head.length);
    if (auto ok = take(head, payload); !ok) return std::unexpected(ok.error());
  }
  if (!ended_) return malformed();
  return std::move(map_);
}

Outcome RecordChecker::take(const RecordHead& head, std::string_view payload) {
  if (head.tag == kFailure) {
    if (payload.empty() || payload.size() > kMostReason || head.a != 0 || head.b != 0) {
      return malformed();
    }
    return fail(printable(payload));
  }
  // The version comes first, from the root's attribute: how the rest is
  // read depends on it.
  if (head.tag == kVersion) {
    if (major_ >= 0 || !payload.empty() || head.a < 0 || head.b < 0 ||
        head.a > std::numeric_limits<int32_t>::max() ||
        head.b > std::numeric_limits<int32_t>::max()) {
      return malformed();
    }
    major_ = head.a;
    minor_ = head.b;
    if ((major_ == 1 && minor_ >= 2) || major_ == 2) return {};
    return fail("version " + versionText(major_, minor_) +
                " is not one this helper reads (1.2 to 2.x)");
  }
  if (major_ < 0) return malformed();
  if (head.tag == kRange) return range(head, payload);
  if (head.tag == kEnd) {
    if (!payload.empty() || head.a != 0 || head.b != 0) return malformed();
    return finish();
  }
  if (head.tag < kImageSize || head.tag > kFileSha1) return malformed();
  return header(head, payload);
}

Outcome RecordChecker::header(const RecordHead& head, std::string_view payload) {
  if (headerDone_ || seen_.at(head.tag)) return malformed();
  seen_.at(head.tag) = true;
  if (head.b != 0) return malformed();
  switch (head.tag) {
    case kFileChecksum:
    case kFileSha1:
      if (head.a != 0 || payload.size() > kMostText) return malformed();
      (head.tag == kFileSha1 ? fileSha1_ : fileChecksum_) = payload;
      return {};
    case kChecksumType:
      if (!payload.empty() || (head.a != 1 && head.a != 2)) return malformed();
      map_.checksumType = head.a == 1 ? HashType::Sha1 : HashType::Sha256;
      return {};
    default:
      break;
  }
  if (!payload.empty() || head.a < 0) return malformed();
  switch (head.tag) {
    case kImageSize: map_.imageSize = head.a; break;
    case kBlockSize: map_.blockSize = head.a; break;
    case kBlocksCount: map_.blocksCount = head.a; break;
    default: map_.mappedBlocks = head.a; break;
  }
  return {};
}

// The header is whole once the first range or the end comes.
Outcome RecordChecker::headerDone() {
  headerDone_ = true;
  const bool newer = major_ == 2 || minor_ >= 4;
  for (const Field& f : kFields) {
    const bool needed = f.tag <= kMappedBlocks ||
                        (newer && (f.tag == kChecksumType || f.tag == kFileChecksum)) ||
                        (!newer && minor_ == 3 && f.tag == kFileSha1);
    if (needed && !seen_.at(f.tag)) return fail(std::string(f.name) + " is missing");
  }
  // Before 1.4 everything is SHA-1, whatever else the file says.
  if (!newer) map_.checksumType = HashType::Sha1;
  if (map_.blockSize == 0) return fail("BlockSize is 0");
  // With this bound no block's end, nor any sum of blocks, overflows.
  if (map_.imageSize > kMostInt - map_.blockSize) return fail("ImageSize is too large");
  const int64_t count = map_.imageSize / map_.blockSize + (map_.imageSize % map_.blockSize != 0);
  if (map_.blocksCount != count) {
    return fail("BlocksCount is " + std::to_string(map_.blocksCount) + ", ImageSize and BlockSize make " +
                std::to_string(count));
  }
  if (newer) return fileChecksum("BmapFileChecksum", fileChecksum_);
  if (minor_ == 3) return fileChecksum("BmapFileSHA1", fileSha1_);
  return {};
}

// Computed over the file as we read it ourselves, with the first place its
// text stands replaced by as many zeros: the format's own tool zeroes that
// one alone, so a map that quotes its checksum again (in a comment, say) is
// refused, as that tool refuses it.
Outcome RecordChecker::fileChecksum(std::string_view name, std::string_view text) {
  const size_t digits = 2 * hashSize(map_.checksumType);
  const auto stated = parseHex(text);
  if (!stated || text.size() != digits) {
    return fail(std::string(name) + " is not " + std::to_string(digits) + " hex digits");
  }
  std::string zeroed(file_);
  // Text that stands nowhere in the file (a child that lies about it) is
  // zeroed nowhere, and the checksum cannot match.
  if (const size_t at = zeroed.find(text); at != std::string::npos) {
    zeroed.replace(at, digits, digits, '0');
  }
  Hash hash(map_.checksumType);
  hash.update(zeroed);
  const std::string actual = hash.finish();
  if (actual != *stated) {
    return fail("its own checksum is wrong: the file's is " + hex(actual) + ", it says " +
                hex(*stated));
  }
  return {};
}

Outcome RecordChecker::range(const RecordHead& head, std::string_view payload) {
  if (payload.empty() || static_cast<unsigned char>(payload[0]) > kChksumAttribute ||
      payload.size() > 1 + kMostText / 2 || head.a < 0 || head.b < 0) {
    return malformed();
  }
  if (!headerDone_) {
    if (auto ok = headerDone(); !ok) return ok;
  }
  const int64_t first = head.a;
  const int64_t last = head.b;
  const bool newer = major_ == 2 || minor_ >= 4;
  const auto kind = static_cast<RangeKind>(payload[0]);
  if (kind != (newer ? kChksumAttribute : kSha1Attribute)) {
    const std::string_view attribute = newer ? "chksum" : "sha1";
    return fail("range " + blocks(first, last) + " has no " + std::string(attribute) + " attribute");
  }
  const size_t digits = 2 * (payload.size() - 1);
  if (payload.size() - 1 != hashSize(map_.checksumType)) {
    return fail("range " + blocks(first, last) + " has a checksum of " + std::to_string(digits) +
                " hex digits, not " + std::to_string(2 * hashSize(map_.checksumType)));
  }
  if (first > last) return fail("range " + blocks(first, last) + " ends before it starts");
  if (!map_.ranges.empty()) {
    const MappedRange& before = map_.ranges.back();
    if (first < before.first) return fail("ranges are out of order at block " + std::to_string(first));
    if (first <= before.last) return fail("ranges overlap at block " + std::to_string(first));
  }
  if (last >= map_.blocksCount) {
    return fail("range " + blocks(first, last) + " goes past the last block, " +
                std::to_string(map_.blocksCount - 1));
  }
  mapped_ += last - first + 1;
  map_.ranges.push_back({first, last, std::string(payload.substr(1))});
  return {};
}

Outcome RecordChecker::finish() {
  if (!headerDone_) {
    if (auto ok = headerDone(); !ok) return ok;
  }
  if (mapped_ != map_.mappedBlocks) {
    return fail("MappedBlocksCount is " + std::to_string(map_.mappedBlocks) + ", its ranges hold " +
                std::to_string(mapped_) + " blocks");
  }
  ended_ = true;
  return {};
}

// ---- The child, and reading the file for it ----

// A reason about the file itself, after its name.
std::unexpected<Error> refusal(const File& file, std::string_view reason) {
  return fail(printable(file.path()) + ": " + std::string(reason));
}

// Sends everything, or ends: a failed write means we have gone. Only
// write(2) on the pipe passes the filter.
[[noreturn]] void sendAndExit(int pipe, std::string_view records) {
  while (!records.empty()) {
    const ssize_t n = writeOnce(realSyscalls(), pipe, records);
    if (n <= 0) ::_exit(1);
    records.remove_prefix(static_cast<size_t>(n));
  }
  ::_exit(0);
}

// Everything `from` holds, read `first` bytes at a time at the start and
// more as it goes on; nothing if it holds more than `most`.
Result<std::optional<std::string>> readAtMost(File& from, size_t first, size_t most) {
  std::string bytes(std::min(first, most + 1), '\0');
  size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      if (have > most) return std::optional<std::string>();
      bytes.resize(std::min(2 * have, most + 1));
    }
    // A cancel breaks the read off and fails it.
    auto got = from.read({bytes.data() + have, bytes.size() - have});
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    have += *got;
  }
  bytes.resize(have);
  return std::optional<std::string>(std::move(bytes));
}

// The file, whole; refused past kMostBlockMapBytes before any of that is read.
Result<std::string> readWhole(File& file) {
  auto size = file.size();
  if (!size) return std::unexpected(size.error());
  if (*size > kMostBlockMapBytes) return refusal(file, kTooLarge);
  // A file that grows meanwhile, or a pipe that reports no size, is read on
  // to one byte past the bound and refused there.
  auto bytes = readAtMost(file, static_cast<size_t>(*size) + 1,
                          static_cast<size_t>(kMostBlockMapBytes));
  if (!bytes) return std::unexpected(bytes.error());
  std::optional<std::string>& whole = *bytes;
  if (!whole) return refusal(file, kTooLarge);
  return std::move(*whole);
}

// Runs the parser in a sandboxed child over `bytes` and returns what it sent.
Result<std::string> parseInChild(const File& file, const std::string& bytes, const OnBehalf& caller) {
  auto pipe = makePipe();
  if (!pipe) return std::unexpected(pipe.error());
  const Caller as = unprivilegedIdentity(caller);
  const pid_t parent = ::getpid();
  const int in = file.fd();
  const int out = pipe->write.get();
  // The child parses the copy of the bytes the fork gave it, the very bytes
  // whose checksum we compute: a file changed meanwhile cannot show it one
  // thing and us another. It still keeps the file's descriptor as its one
  // input, which is all the filter lets it read.
  auto child = ChildProcess::start([&] {
    // A cancel is ours to act on: we kill the child when we stop.
    resetSignals({SIGTERM, SIGINT, SIGHUP, SIGALRM, SIGPIPE, SIGXFSZ});
    if (!enterSandbox(in, out, as, parent)) {
      sendAndExit(out, record(kFailure, 0, 0, kNoSandboxReason) + record(kEnd, 0, 0));
    }
    sendAndExit(out, parseBlockMapRecords(bytes));
  });
  if (!child) return std::unexpected(child.error());
  // Only the child may hold the write end, or the pipe would never end.
  pipe->write.reset();
  File from = File::adopt(std::move(pipe->read), file.path());
  auto records = readAtMost(from, 64 << 10, 2 * bytes.size() + kRecordSlack);
  if (!records) return std::unexpected(records.error());
  std::optional<std::string>& sent = *records;
  if (!sent) return refusal(file, kMalformed);  // the child is killed as it goes
  if (auto ended = child->reap(); !ended) {
    return refusal(file, "block map parser " + ended.error().message());
  }
  return std::move(*sent);
}

}  // namespace

int64_t BlockMap::end(const MappedRange& r) const {
  return std::min((r.last + 1) * blockSize, imageSize);
}

int64_t BlockMap::mappedBytes() const {
  int64_t sum = 0;
  for (const MappedRange& r : ranges) sum += end(r) - begin(r);
  return sum;
}

std::string parseBlockMapRecords(std::string_view xml) {
  // expat counts in int; no block map comes near it, and the file is
  // bounded far below it before this runs.
  if (xml.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return record(kFailure, 0, 0, kTooLarge);
  }
  MapReader reader;
  return reader.read(xml);
}

Result<BlockMap> checkBlockMapRecords(std::string_view records, std::string_view file) {
  RecordChecker checker(file);
  return checker.check(records);
}

Result<BlockMap> readBlockMap(const std::string& path, const OnBehalf& caller, Syscalls& sys) {
  auto file = openAs(caller, path, O_RDONLY, sys);
  if (!file) return std::unexpected(file.error().wrap("failed to open bmap"));
  auto bytes = readWhole(*file);
  if (!bytes) return std::unexpected(bytes.error().wrap("failed to open bmap"));
  auto records = parseInChild(*file, *bytes, caller);
  if (!records) return std::unexpected(records.error().wrap("failed to open bmap"));
  auto map = checkBlockMapRecords(*records, *bytes);
  if (!map) return std::unexpected(Error(printable(path) + ": " + map.error().message()).wrap("failed to open bmap"));
  return map;
}

}  // namespace helper
