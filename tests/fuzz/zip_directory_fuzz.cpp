// Fuzzes the central directory's hand-read records. The input is taken two
// ways: as one record (and the data descriptor after it) as a hostile
// archive may write them, and as a whole archive, read as the decoder reads
// a file: its directory found from the end record (and the ZIP64 one), the
// first file in it, that file's local header and, where its sizes follow
// the data, its descriptor. Whatever comes, nothing is read outside the
// bytes there are (the sanitizers stop at the first such read), and every
// answer is what a small model of the format, kept apart from the code,
// gives: a record's length and fields, its ZIP64 values, its kind, where
// the directory is and what is before the archive, which record is the
// first file, where its data begins, and whether a descriptor agrees. A
// mistake in a length, a bound, a count of wide values or a checksum's
// compare shows as a difference from the model.
//
// The seeds (corpus/zip_directory) are archives of every form the reader
// knows: stored and deflated, ZIP64, streamed with a descriptor in each of
// its forms, a directory before the file, data before the archive, a
// comment after it; and directories alone, whose records the first reading
// takes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decoder_failure.h"
#include "zip_directory.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// ---- The model ----

using Bytes = std::span<const uint8_t>;

uint64_t little(Bytes b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = v << 8 | b[at + i];
  return v;
}

constexpr uint64_t kCentralSig = 0x02014B50;
constexpr uint64_t kLocalSig = 0x04034B50;
constexpr uint64_t kEndSig = 0x06054B50;
constexpr uint64_t kZip64EndSig = 0x06064B50;
constexpr uint64_t kLocatorSig = 0x07064B50;
constexpr uint64_t kDescriptorSig = 0x08074B50;
constexpr size_t kCentralHead = 46;  // a central record before its name
constexpr size_t kEndRecord = 22;
constexpr size_t kMostComment = 0xFFFF;

struct Record {
  size_t length;  // the whole record: its head, name, extra field and comment
  bool whole;     // all of it is there, and its ZIP64 values are
  helper::CentralEntry entry;
};

// A central record at the front of `b`: nothing if its head is not there.
std::optional<Record> record(Bytes b) {
  if (b.size() < kCentralHead || little(b, 0, 4) != kCentralSig) return std::nullopt;
  const size_t name = little(b, 28, 2);
  const size_t extra = little(b, 30, 2);
  Record r{kCentralHead + name + extra + little(b, 32, 2), false, {}};
  if (b.size() < r.length) return r;
  helper::CentralEntry& e = r.entry;
  e.madeBy = static_cast<uint16_t>(little(b, 4, 2));
  e.flags = static_cast<uint16_t>(little(b, 8, 2));
  e.crc = static_cast<uint32_t>(little(b, 16, 4));
  e.compressed = little(b, 20, 4);
  e.uncompressed = little(b, 24, 4);
  e.external = static_cast<uint32_t>(little(b, 38, 4));
  e.localOffset = little(b, 42, 4);
  e.slashName = name > 0 && b[kCentralHead + name - 1] == '/';
  // A value of all ones is in the ZIP64 extra block (id 1), which holds
  // eight bytes for each such value, in this order.
  uint64_t* const wide[] = {&e.uncompressed, &e.compressed, &e.localOffset};
  size_t count = 0;
  for (uint64_t* v : wide) count += *v == 0xFFFFFFFF ? 1 : 0;
  if (count == 0) {
    r.whole = true;
    return r;
  }
  for (size_t at = kCentralHead + name, end = at + extra; end - at >= 4;) {
    const uint64_t id = little(b, at, 2);
    const size_t size = little(b, at + 2, 2);
    if (size > end - at - 4) return r;
    if (id == 1) {
      if (size < 8 * count) return r;
      size_t from = at + 4;
      for (uint64_t* v : wide) {
        if (*v != 0xFFFFFFFF) continue;
        *v = little(b, from, 8);
        from += 8;
      }
      r.whole = true;
      return r;
    }
    at += 4 + size;
  }
  return r;
}

// What an entry is, by its name and attributes: 0 a regular file, 0xFF a
// directory, or the kind of anything else that is not a regular file.
constexpr uint32_t kDirectory = 0xFF;
uint32_t kind(const helper::CentralEntry& e) {
  if (e.slashName) return kDirectory;
  const unsigned system = e.madeBy >> 8;
  if (system == 0) return (e.external & 0x10) != 0 ? kDirectory : 0;  // MS-DOS
  if (system != 3) return 0;                                         // not Unix
  switch ((e.external >> 16) & 0xF000) {
    case 0x0000: case 0x8000: case 0x1000: return 0;  // no type, a file, a FIFO zip read
    case 0x4000: return kDirectory;
    case 0xA000: return helper::kSymlink;
    case 0x2000: return helper::kCharDevice;
    case 0x6000: return helper::kBlockDevice;
    case 0xC000: return helper::kSocket;
    default: return helper::kDirectoryMode;
  }
}

bool directoryEntry(const helper::CentralEntry& e) { return kind(e) == kDirectory && e.uncompressed == 0; }

struct Place {
  int64_t start;
  uint64_t bytes;
  int64_t shift;
};

// Found from the last end record whose 22 bytes fit in the file, no
// further back than the longest comment; through the ZIP64 locator right
// before it, if there is one, from the ZIP64 end record, which then ends
// the directory. The directory lies before its end; what its offset leaves
// before it is what came before the archive.
std::optional<Place> locate(Bytes file) {
  if (file.size() < kEndRecord) return std::nullopt;
  const size_t lowest = file.size() > kEndRecord + kMostComment ? file.size() - kEndRecord - kMostComment : 0;
  std::optional<size_t> end;
  for (size_t p = file.size() - kEndRecord + 1; p-- > lowest;) {
    if (little(file, p, 4) == kEndSig) {
      end = p;
      break;
    }
  }
  if (!end) return std::nullopt;
  uint64_t bytes = little(file, *end + 12, 4);
  uint64_t offset = little(file, *end + 16, 4);
  uint64_t directoryEnd = *end;
  if (*end >= 20 && little(file, *end - 20, 4) == kLocatorSig) {
    const uint64_t at = little(file, *end - 20 + 8, 8);
    // Not past the end record (unzip reads one that overlaps it as well).
    if (at > *end || at + 56 > file.size() || little(file, at, 4) != kZip64EndSig) return std::nullopt;
    bytes = little(file, at + 40, 8);
    offset = little(file, at + 48, 8);
    directoryEnd = at;
  }
  if (bytes > directoryEnd) return std::nullopt;
  const uint64_t start = directoryEnd - bytes;
  if (offset > start) return std::nullopt;
  return Place{static_cast<int64_t>(start), bytes, static_cast<int64_t>(start - offset)};
}

// The first record that is not a directory entry, each record inside the
// directory's bytes.
std::optional<helper::CentralEntry> first(Bytes file, const Place& place) {
  const Bytes directory = file.subspan(static_cast<size_t>(place.start), place.bytes);
  for (size_t at = 0; directory.size() - at >= kCentralHead;) {
    const auto r = record(directory.subspan(at));
    if (!r || r->length > directory.size() - at || !r->whole) return std::nullopt;
    if (!directoryEntry(r->entry)) return r->entry;
    at += r->length;
  }
  return std::nullopt;
}

// Past the local header at `offset`: its 30 bytes, name and extra field.
std::optional<int64_t> data(Bytes file, int64_t offset) {
  if (offset < 0 || static_cast<uint64_t>(offset) > file.size() || file.size() - offset < 30 ||
      little(file, offset, 4) != kLocalSig) {
    return std::nullopt;
  }
  return offset + 30 + static_cast<int64_t>(little(file, offset + 26, 2) + little(file, offset + 28, 2));
}

// A descriptor: its signature or not, then the CRC and both sizes, in four
// or eight bytes each. It agrees if any form there is holds the entry's
// three; else the CRC where it stands says which of them does not.
helper::Descriptor descriptor(Bytes b, const helper::CentralEntry& e) {
  const bool signature = b.size() >= 4 && little(b, 0, 4) == kDescriptorSig;
  for (const size_t at : {size_t{signature ? 4U : 0U}, size_t{0}}) {
    for (const size_t width : {size_t{4}, size_t{8}}) {
      if (b.size() < at + 4 + 2 * width) continue;
      if (little(b, at, 4) == e.crc && little(b, at + 4, width) == e.compressed &&
          little(b, at + 4 + width, width) == e.uncompressed) {
        return helper::Descriptor::Agrees;
      }
    }
  }
  const size_t crcAt = signature ? 4 : 0;
  if (b.size() < crcAt + 4 || little(b, crcAt, 4) != e.crc) return helper::Descriptor::ChecksumDisagrees;
  return helper::Descriptor::SizesDisagree;
}

bool same(const helper::CentralEntry& a, const helper::CentralEntry& b) {
  return a.madeBy == b.madeBy && a.flags == b.flags && a.crc == b.crc && a.compressed == b.compressed &&
         a.uncompressed == b.uncompressed && a.external == b.external && a.localOffset == b.localOffset &&
         a.slashName == b.slashName;
}

// ---- The two readings ----

// One record, and what follows it as its descriptor.
void asRecord(Bytes input) {
  const auto want = record(input);
  const auto length = helper::centralLength(input);
  check(length.has_value() == want.has_value());
  if (length) check(*length == want->length && *length >= helper::kCentralFixed);
  const auto entry = helper::parseCentral(input);
  check(entry.has_value() == (want && want->length <= input.size() && want->whole));
  if (!entry) return;
  check(same(*entry, want->entry));
  check(helper::isDirectoryEntry(*entry) == directoryEntry(want->entry));
  const uint32_t k = kind(want->entry);
  check(helper::kindByAttributes(*entry) == (k == kDirectory ? uint32_t{helper::kDirectoryMode} : k));
  const Bytes after = input.subspan(want->length);
  check(helper::checkDescriptor(after, *entry) == descriptor(after, want->entry));
}

// A whole archive, as the decoder reads a file.
void asArchive(Bytes file) {
  const helper::ReadAt readAt = [file](int64_t at, std::span<uint8_t> into) {
    if (at < 0 || static_cast<uint64_t>(at) > file.size() || into.size() > file.size() - static_cast<size_t>(at)) {
      return false;
    }
    if (!into.empty()) std::memcpy(into.data(), file.data() + at, into.size());
    return true;
  };
  const auto fileSize = static_cast<int64_t>(file.size());
  const auto want = locate(file);
  const auto place = helper::locateDirectory(readAt, fileSize);
  check(place.has_value() == want.has_value());
  if (!place) return;
  check(place->start == want->start && place->bytes == want->bytes && place->shift == want->shift);
  const auto wantFile = first(file, *want);
  const auto found = helper::firstFile(readAt, *place);
  check(found.has_value() == wantFile.has_value());
  if (!found) return;
  check(same(*found, *wantFile));
  // Its data, where the decoder looks for it.
  const int64_t local = static_cast<int64_t>(std::min<uint64_t>(found->localOffset, INT64_MAX / 2));
  const auto start = helper::dataStart(readAt, place->shift + local);
  const auto wantStart = data(file, want->shift + local);
  check(start == wantStart);
  if (!start || *start > fileSize || found->compressed > static_cast<uint64_t>(fileSize - *start)) return;
  // Its descriptor, as much of the longest form as the file holds.
  const int64_t at = *start + static_cast<int64_t>(found->compressed);
  const Bytes rest = file.subspan(static_cast<size_t>(at), static_cast<size_t>(std::min<int64_t>(24, fileSize - at)));
  check(helper::checkDescriptor(rest, *found) == descriptor(rest, *wantFile));
}

// ---- An archive written from a few numbers ----

// The input read a third way, as the numbers of an archive that the target
// writes out whole: every mutation of a number is an archive that the
// signatures and lengths let through to the checks behind them. A byte
// below 0x80 keeps its part true, as any text does; one from 0x80 up puts
// it off by -8 to 7 (its low four bits less 8), one mistake a byte.
int64_t offBy(uint8_t byte) { return byte >= 0x80 ? byte % 16 - 8 : 0; }

void put(std::vector<uint8_t>& out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Byte 0: bit 0, a ZIP64 end record and its locator; bit 1, data before the
// archive, which its offsets do not count; bits 2 and 3, the comment's
// length. Bytes 1 to 3: how far the end record's directory length and
// offset, and the locator's pointer, are off. Then four bytes an entry, for
// up to four: its kind (bits 0 to 2: a file, a directory by its name, by
// its DOS attribute or by its mode, a link) and which of its sizes and
// offset its ZIP64 field holds (bits 4 to 6); its descriptor (none, with a
// signature or without, its sizes in 4 or 8 bytes; its CRC one bit off
// from 0x80 up); how far its ZIP64 field's stated size is off; how far its
// record's comment length is off.
std::vector<uint8_t> archiveFromNumbers(Bytes n) {
  if (n.size() < 4) return {};
  std::vector<uint8_t> body;
  std::vector<uint8_t> directory;
  const size_t prefix = (n[0] & 2) != 0 ? 9 : 0;
  body.assign(prefix, '#');
  size_t entries = 0;
  for (size_t at = 4; at + 4 <= n.size() && entries < 4; at += 4, ++entries) {
    const uint8_t kindBits = n[at] & 7;
    const uint8_t wide = (n[at] >> 4) & 7;
    const bool directoryEntry = kindBits >= 4 && kindBits <= 6;
    const std::string name = kindBits == 4 ? "d" + std::to_string(entries) + "/" : "f" + std::to_string(entries);
    const std::vector<uint8_t> content(directoryEntry ? 0 : 5 + entries, static_cast<uint8_t>('a' + entries));
    const uint32_t crc = directoryEntry ? 0 : 0x1F2E3D4C ^ static_cast<uint32_t>(entries);
    const unsigned form = n[at + 1] % 5;  // none, signature, none, wide, wide without
    const uint64_t offset = body.size() - prefix;
    // The local header, the data and the descriptor.
    put(body, kLocalSig, 4);
    put(body, 20, 2);
    put(body, form != 0 ? 8 : 0, 2);
    put(body, 0, 2 + 2 + 2);
    put(body, form != 0 ? 0 : crc, 4);
    put(body, form != 0 ? 0 : content.size(), 4);
    put(body, form != 0 ? 0 : content.size(), 4);
    put(body, name.size(), 2);
    put(body, 0, 2);
    body.insert(body.end(), name.begin(), name.end());
    body.insert(body.end(), content.begin(), content.end());
    if (form != 0) {
      if (form == 1 || form == 3) put(body, kDescriptorSig, 4);
      put(body, crc ^ (n[at + 1] >= 0x80 ? uint32_t{1} << (n[at + 1] % 32) : 0), 4);
      const size_t width = form >= 3 ? 8 : 4;
      put(body, content.size(), width);
      put(body, content.size(), width);
    }
    // Its central record.
    const uint64_t values[] = {content.size(), content.size(), offset};  // uncompressed, compressed, offset
    std::vector<uint8_t> field;
    for (size_t i = 0; i < 3; ++i) {
      if ((wide >> i & 1) != 0) put(field, values[i], 8);
    }
    std::vector<uint8_t> extra;
    if (wide != 0) {
      put(extra, 1, 2);
      put(extra, static_cast<uint64_t>(static_cast<int64_t>(field.size()) + offBy(n[at + 2])), 2);
      extra.insert(extra.end(), field.begin(), field.end());
    }
    const bool dos = kindBits == 5;
    const uint32_t mode = kindBits == 6 ? 040755 : kindBits == 7 ? 0120777 : 0100644;
    const auto value = [&](size_t i) { return (wide >> i & 1) != 0 ? uint64_t{0xFFFFFFFF} : values[i]; };
    put(directory, kCentralSig, 4);
    put(directory, (dos ? 0 : 3) << 8 | 30, 2);
    put(directory, 20, 2);
    put(directory, form != 0 ? 8 : 0, 2);
    put(directory, 0, 2 + 2 + 2);
    put(directory, crc, 4);
    put(directory, value(1), 4);
    put(directory, value(0), 4);
    put(directory, name.size(), 2);
    put(directory, extra.size(), 2);
    put(directory, static_cast<uint64_t>(offBy(n[at + 3])) & 0xFFFF, 2);
    put(directory, 0, 2 + 2);
    put(directory, dos ? 0x10 : uint64_t{mode} << 16, 4);
    put(directory, value(2), 4);
    directory.insert(directory.end(), name.begin(), name.end());
    directory.insert(directory.end(), extra.begin(), extra.end());
  }
  const uint64_t start = body.size() - prefix;
  const auto off = [](uint64_t v, uint8_t byte) { return v + static_cast<uint64_t>(offBy(byte)); };
  std::vector<uint8_t> out = body;
  out.insert(out.end(), directory.begin(), directory.end());
  const size_t comment = std::array<size_t, 4>{0, 3, 17, 40}[(n[0] >> 2) & 3];
  if ((n[0] & 1) != 0) {
    const uint64_t at = out.size() - prefix;
    put(out, kZip64EndSig, 4);
    put(out, 44, 8);
    put(out, 45, 2 + 2);
    put(out, 0, 4 + 4);
    put(out, entries, 8);
    put(out, entries, 8);
    put(out, off(directory.size(), n[1]), 8);
    put(out, off(start, n[2]), 8);
    put(out, kLocatorSig, 4);
    put(out, 0, 4);
    put(out, off(at + prefix, n[3]), 8);
    put(out, 1, 4);
    put(out, kEndSig, 4);
    put(out, 0, 2 + 2);
    put(out, 0xFFFF, 2);
    put(out, 0xFFFF, 2);
    put(out, 0xFFFFFFFF, 4);
    put(out, 0xFFFFFFFF, 4);
  } else {
    put(out, kEndSig, 4);
    put(out, 0, 2 + 2);
    put(out, entries, 2);
    put(out, entries, 2);
    put(out, off(directory.size(), n[1]) & 0xFFFFFFFF, 4);
    put(out, off(start, n[2]) & 0xFFFFFFFF, 4);
  }
  put(out, comment, 2);
  out.insert(out.end(), comment, 'c');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes input(data, size);
  asRecord(input);
  asArchive(input);
  const std::vector<uint8_t> written = archiveFromNumbers(input);
  asArchive(written);
  // Its directory alone, read as a record.
  if (const auto place = locate(written)) {
    asRecord(Bytes(written).subspan(static_cast<size_t>(place->start)));
  }
  return 0;
}
