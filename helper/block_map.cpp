#include "block_map.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "block_map_parser.h"
#include "child_args.h"
#include "sandboxed_child.h"

namespace helper {

namespace {

using namespace map_records;

// The parser's records are at most about the size of the file; anything
// well past it is not what our parser sends.
constexpr size_t kRecordSlack = 4096;

constexpr std::string_view kMalformed = "block map parser sent malformed records";
constexpr std::string_view kTooLargeReason = "larger than 16 MiB, more than any block map needs";

// ---- Our end: the records, checked ----

constexpr int64_t kMostInt = std::numeric_limits<int64_t>::max();

std::string versionText(int64_t major, int64_t minor) {
  return std::to_string(major) + "." + std::to_string(minor);
}

std::string blocks(int64_t first, int64_t last) {
  return first == last ? std::to_string(first)
                       : std::to_string(first) + "-" + std::to_string(last);
}

// expat's words for its errors, by code (XML_Error, from 1), as its release
// 2.5 words them: the parser child sends the code alone, and we word it
// here without linking expat ourselves. A code past them (a later expat's),
// or one left empty, is not one our parser is known to send.
constexpr std::array<std::string_view, 43> kXmlErrors{
    "out of memory",
    "syntax error",
    "no element found",
    "not well-formed (invalid token)",
    "unclosed token",
    "partial character",
    "mismatched tag",
    "duplicate attribute",
    "junk after document element",
    "illegal parameter entity reference",
    "undefined entity",
    "recursive entity reference",
    "asynchronous entity",
    "reference to invalid character number",
    "reference to binary entity",
    "reference to external entity in attribute",
    "XML or text declaration not at start of entity",
    "unknown encoding",
    "encoding specified in XML declaration is incorrect",
    "unclosed CDATA section",
    "error in processing external entity reference",
    "document is not standalone",
    "unexpected parser state - please send a bug report",
    "entity declared in parameter entity",
    // Only for a feature asked for through expat's interface, which our
    // parser never asks for (and the words would make this look like a
    // copy of expat to Debian's checks).
    "",
    "cannot change setting once parsing has begun",
    "unbound prefix",
    "must not undeclare prefix",
    "incomplete markup in parameter entity",
    "XML declaration not well-formed",
    "text declaration not well-formed",
    "illegal character(s) in public id",
    "parser suspended",
    "parser not suspended",
    "parsing aborted",
    "parsing finished",
    "cannot suspend in external parameter entity",
    "reserved prefix (xml) must not be undeclared or bound to another namespace name",
    "reserved prefix (xmlns) must not be declared or undeclared",
    "prefix must not be bound to one of the reserved namespace names",
    "invalid argument",
    "a successful prior call to function XML_GetBuffer is required",
    "limit on input amplification factor (from DTD and entities) breached",
};

// The name a refusal gives, or nothing where `named` is not one that
// `why` names.
std::optional<std::string_view> nameOf(Refusal why, int64_t named) {
  const auto* field = std::ranges::find(kFields, named, [](const Field& f) { return int64_t{f.tag}; });
  const bool isField = field != kFields.end();
  const bool isNumber = named >= kImageSize && named <= kMappedBlocks;
  switch (why) {
    case kTextTooLong:
      if (named == kRange) return "Range";
      if (named == kChksumNamed) return "chksum";
      if (named == kSha1Named) return "sha1";
      break;
    case kTwice:
      if (named == kBlockMapNamed) return "BlockMap";
      break;
    case kNotNumber:
    case kNumberTooLarge:
      if (!isNumber) return std::nullopt;
      break;
    default:
      break;
  }
  if (isField) return field->name;
  return std::nullopt;
}

// The reason the parser's refusal is told with, worded here from its code
// and numbers alone; nothing for one our parser never sends. `lines`: how
// many lines the file can have, at most.
std::optional<std::string> describeRefusal(const FrameHead& head, int64_t lines) {
  const auto why = static_cast<Refusal>(head.a);
  const int64_t b = head.b;
  const int64_t c = head.c;
  const bool atLine = c >= 1 && c <= lines;
  const auto plain = [&](std::string_view text) -> std::optional<std::string> {
    if (b != 0 || c != 0) return std::nullopt;
    return std::string(text);
  };
  const auto lineOnly = [&](std::string_view before, std::string_view after) -> std::optional<std::string> {
    if (b != 0 || !atLine) return std::nullopt;
    return std::string(before) + " at line " + std::to_string(c) + std::string(after);
  };
  const auto named = [&](std::string_view after) -> std::optional<std::string> {
    const auto name = nameOf(why, b);
    if (!name || c != 0) return std::nullopt;
    return std::string(*name) + std::string(after);
  };
  switch (head.a) {
    case kNoMemoryForXml: return plain("not enough memory to read the XML");
    case kTooLargeForXml: return plain(kTooLargeReason);
    case kNotWellFormed: {
      // expat's own words for its error, the codes it has.
      const auto reason = xmlErrorReason(b);
      if (!reason || !atLine) return std::nullopt;
      return "not well-formed XML: " + lowerFirst(std::string(*reason)) + " at line " + std::to_string(c);
    }
    case kDocumentType: return plain("declares a document type, which a block map never has");
    case kTooDeep: return plain("elements nest deeper than " + std::to_string(kMostDepth) + " levels");
    case kRootNotBmap: return lineOnly("the root element", " is not bmap");
    case kNoVersion: return plain("bmap has no version attribute");
    case kVersionNotNumber: return lineOnly("version", " is not a version number");
    case kTextTooLong: return named(" is longer than " + std::to_string(kMostText) + " bytes");
    case kTwice: return named(" appears twice");
    case kAfterBlockMap: return named(" comes after the BlockMap");
    case kNotNumber: {
      const auto name = nameOf(why, b);
      if (!name || !atLine) return std::nullopt;
      return std::string(*name) + " at line " + std::to_string(c) + " is not a number";
    }
    case kNumberTooLarge: return named(" is too large");
    case kUnknownChecksumType: return lineOnly("ChecksumType", " is not sha1 or sha256");
    case kRangeNotBlocks: return lineOnly("range", " is not a block or two joined by -");
    case kRangeWithoutChecksum:
      if (b < 0 || c < 0) return std::nullopt;
      return "range " + blocks(b, c) + " has no checksum";
    case kChecksumNotHex: return lineOnly("a range's checksum", " is not hex digits");
    default: return std::nullopt;
  }
}

class RecordChecker {
 public:
  explicit RecordChecker(std::string_view file) : file_(file) {}
  Result<BlockMap> check(std::string_view records);

 private:
  // Fails with the error the record makes, malformed or refused.
  Outcome take(const Frame& record);
  Outcome refused(const FrameHead& head);
  Outcome header(const Frame& record);
  Outcome headerDone();
  Outcome fileChecksum(std::string_view name, std::string_view text);
  Outcome range(const Frame& record);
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
    if (ended_) return malformed();
    const auto record = takeFrame(records);
    if (!record) return malformed();
    if (auto ok = take(*record); !ok) return std::unexpected(ok.error());
  }
  if (!ended_) return malformed();
  return std::move(map_);
}

Outcome RecordChecker::refused(const FrameHead& head) {
  // The most lines the file can have: expat counts a line at each line
  // feed, carriage return, or the two together.
  const auto breaks = std::ranges::count_if(file_, [](char ch) { return ch == '\n' || ch == '\r'; });
  if (auto reason = describeRefusal(head, 1 + breaks)) return fail(*reason);
  return malformed();
}

Outcome RecordChecker::take(const Frame& record) {
  const FrameHead& head = record.head;
  if (head.type == kFailure) {
    if (!record.payload.empty()) return malformed();
    return refused(head);
  }
  // The version comes first, from the root's attribute: how the rest is
  // read depends on it.
  if (head.type == kVersion) {
    if (major_ >= 0 || !record.payload.empty() || head.a < 0 || head.b < 0 || head.c != 0 ||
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
  if (head.type == kRange) return range(record);
  if (head.type == kEnd) {
    if (!record.payload.empty() || head.a != 0 || head.b != 0 || head.c != 0) return malformed();
    return finish();
  }
  if (head.type < kImageSize || head.type > kFileSha1) return malformed();
  return header(record);
}

Outcome RecordChecker::header(const Frame& record) {
  const FrameHead& head = record.head;
  const std::string_view payload = record.payload;
  if (headerDone_ || seen_.at(head.type)) return malformed();
  seen_.at(head.type) = true;
  if (head.b != 0 || head.c != 0) return malformed();
  switch (head.type) {
    case kFileChecksum:
    case kFileSha1:
      if (head.a != 0 || payload.size() > kMostText) return malformed();
      (head.type == kFileSha1 ? fileSha1_ : fileChecksum_) = payload;
      return {};
    case kChecksumType:
      if (!payload.empty() || (head.a != 1 && head.a != 2)) return malformed();
      map_.checksumType = head.a == 1 ? HashType::Sha1 : HashType::Sha256;
      return {};
    default:
      break;
  }
  if (!payload.empty() || head.a < 0) return malformed();
  switch (head.type) {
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

Outcome RecordChecker::range(const Frame& record) {
  const FrameHead& head = record.head;
  const std::string_view checksum = record.payload;
  if (head.c != kSha1Attribute && head.c != kChksumAttribute) return malformed();
  if (checksum.size() > kMostText / 2 || head.a < 0 || head.b < 0) return malformed();
  if (!headerDone_) {
    if (auto ok = headerDone(); !ok) return ok;
  }
  const int64_t first = head.a;
  const int64_t last = head.b;
  const bool newer = major_ == 2 || minor_ >= 4;
  if (head.c != (newer ? kChksumAttribute : kSha1Attribute)) {
    const std::string_view attribute = newer ? "chksum" : "sha1";
    return fail("range " + blocks(first, last) + " has no " + std::string(attribute) + " attribute");
  }
  if (checksum.size() != hashSize(map_.checksumType)) {
    return fail("range " + blocks(first, last) + " has a checksum of " +
                std::to_string(2 * checksum.size()) + " hex digits, not " +
                std::to_string(2 * hashSize(map_.checksumType)));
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
  map_.ranges.push_back({first, last, std::string(checksum)});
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
  if (*size > kMostBlockMapBytes) return refusal(file, kTooLargeReason);
  // A file that grows meanwhile, or a pipe that reports no size, is read on
  // to one byte past the bound and refused there.
  auto bytes = readAtMost(file, static_cast<size_t>(*size) + 1,
                          static_cast<size_t>(kMostBlockMapBytes));
  if (!bytes) return std::unexpected(bytes.error());
  std::optional<std::string>& whole = *bytes;
  if (!whole) return refusal(file, kTooLargeReason);
  return std::move(*whole);
}

// Runs the parser in a sandboxed child over `bytes` and returns what it sent.
Result<std::string> parseInChild(const File& file, const std::string& bytes, const OnBehalf& caller) {
  // The child parses a sealed copy of the bytes we read, the very bytes
  // whose checksum we compute: a file changed meanwhile cannot show it one
  // thing and us another. It maps the copy before its filter and closes it,
  // then reads nothing and keeps no descriptor but its pipe.
  auto copy = sealedCopy(bytes, "block map copy");
  if (!copy) return std::unexpected(copy.error());
  auto child = SandboxedChild::execute(ChildKind::MapParser, unprivilegedIdentity(caller),
                                       {copy->get()}, toMapArgs(copy->get()), file.path());
  if (!child) return std::unexpected(child.error());
  auto records = readAtMost(child->output(), 64 << 10, 2 * bytes.size() + kRecordSlack);
  if (!records) return std::unexpected(records.error());
  std::optional<std::string>& sent = *records;
  if (!sent) return refusal(file, kMalformed);  // the child is killed as it goes
  if (auto ended = child->reap(); !ended) return refusal(file, ended.error().message());
  return std::move(*sent);
}

}  // namespace

std::optional<std::string_view> xmlErrorReason(int64_t code) {
  if (code < 1 || code > static_cast<int64_t>(kXmlErrors.size())) return std::nullopt;
  const std::string_view words = kXmlErrors[static_cast<size_t>(code - 1)];
  if (words.empty()) return std::nullopt;
  return words;
}

int64_t BlockMap::end(const MappedRange& r) const {
  return std::min((r.last + 1) * blockSize, imageSize);
}

int64_t BlockMap::mappedBytes() const {
  int64_t sum = 0;
  for (const MappedRange& r : ranges) sum += end(r) - begin(r);
  return sum;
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
