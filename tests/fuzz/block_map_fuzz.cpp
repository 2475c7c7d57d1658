// Fuzzes both ends of the block map's pipe. The input is taken three ways:
// as records a child taken over by a crafted map could send; as the map's
// XML itself, through the child's parser and then our check; and as the
// numbers of a map that the target writes out and seals itself, so that
// every mutation is a map that passes the file's own checks. Whatever comes,
// our check must give what a small model of the map's rules, kept apart from
// its code, says the records come to: the map, every field and range of it
// and their bytes, or the one-line reason it is refused. A mistake in the
// checks of the header, the map's own checksum, a range's attribute,
// checksum, order, overlap or end, or the mapped count shows as a
// difference from the model.
//
// The seeds (corpus/block_map, written by make_seeds.py but for bmaptool's
// map of an ext4 image) reach those checks: version 1.2 maps, which have no
// checksum of their own for a mutation to break, as XML and as the records
// the child sends for them; sealed 1.3 and 2.0 maps for the file's checks;
// and numbers for the third reading, which any text is as well.
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "block_map.h"
#include "block_map_parser.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// ---- The model ----

// The records, as the child frames them: a head of four fields in this
// machine's byte order, then `length` bytes.
constexpr size_t kHead = 32;
// A child's refusal, which we word from its code: any reason will do.
constexpr std::string_view kAnyReason = "(any reason)";
enum : uint32_t {
  kVersion = 1, kImageSize, kBlockSize, kBlocksCount, kMappedBlocks, kChecksumType,
  kFileChecksum, kFileSha1, kRange, kFailure, kEnd,
};
// The longest text the child passes on.
constexpr size_t kMostText = 256;

struct ModelRange {
  int64_t first, last;
  std::string checksum;
};

struct ModelMap {
  int64_t imageSize = 0, blockSize = 0, blocksCount = 0, mappedBlocks = 0;
  bool sha1 = false;
  std::vector<ModelRange> ranges;
};

// The map, or the reason it is refused.
struct Verdict {
  std::optional<ModelMap> map;
  std::string reason;
};

std::string hexOf(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += "0123456789abcdef"[byte >> 4];
    out += "0123456789abcdef"[byte & 0xf];
  }
  return out;
}

// Hex digits, two a byte, in either case; nothing for anything else.
std::optional<std::string> bytesOfHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int byte = 0;
    for (const char c : text.substr(i, 2)) {
      const int v = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (v < 0) return std::nullopt;
      byte = byte * 16 + v;
    }
    out += static_cast<char>(byte);
  }
  return out;
}

std::string digestOf(bool sha1, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), out, &n, sha1 ? EVP_sha1() : EVP_sha256(), nullptr) == 1);
  return {reinterpret_cast<const char*>(out), n};
}

std::string blocksText(int64_t first, int64_t last) {
  return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

// The map's rules, as the format and the helper's manual give them, over
// the records in order: each record's form is judged first (a record no
// child of ours sends is "malformed"), then what it says.
class Model {
 public:
  explicit Model(std::string_view file) : file_(file) {}

  Verdict judge(std::string_view records) {
    for (size_t at = 0;;) {
      if (at == records.size()) return refused(kMalformed);  // no end
      if (records.size() - at < kHead) return refused(kMalformed);
      uint32_t tag = 0;
      uint32_t length = 0;
      int64_t a = 0;
      int64_t b = 0;
      int64_t c = 0;
      std::memcpy(&tag, records.data() + at, 4);
      std::memcpy(&length, records.data() + at + 4, 4);
      std::memcpy(&a, records.data() + at + 8, 8);
      std::memcpy(&b, records.data() + at + 16, 8);
      std::memcpy(&c, records.data() + at + 24, 8);
      at += kHead;
      if (length > records.size() - at || length > helper::kMostPayload) return refused(kMalformed);
      const std::string_view payload = records.substr(at, length);
      at += length;
      // Only a range says anything in c.
      if (tag != kRange && tag != kFailure && c != 0) return refused(kMalformed);
      if (auto stop = tag == kRange ? range(a, b, c, payload) : take(tag, a, b, payload)) return *stop;
      if (ended_) {
        // Nothing follows the end.
        if (at != records.size()) return refused(kMalformed);
        return {map_, ""};
      }
    }
  }

 private:
  static constexpr std::string_view kMalformed = "block map parser sent malformed records";

  static Verdict refused(std::string_view reason) { return {std::nullopt, std::string(reason)}; }

  // What the record stops at, if anything.
  std::optional<Verdict> take(uint32_t tag, int64_t a, int64_t b, std::string_view payload) {
    const bool numbersInt32 = a >= 0 && b >= 0 && a <= std::numeric_limits<int32_t>::max() &&
                              b <= std::numeric_limits<int32_t>::max();
    switch (tag) {
      case kFailure:
        // The child's own refusal, a code that we word: refused, in words
        // of ours, whatever they are.
        return Verdict{std::nullopt, std::string(kAnyReason)};
      case kVersion:
        if (version_ || !payload.empty() || !numbersInt32) return refused(kMalformed);
        version_ = {a, b};
        // 1.2 to 1.x and 2.x: 1.4 is what 2.0 was first called.
        if ((a == 1 && b >= 2) || a == 2) return std::nullopt;
        return refused("version " + std::to_string(a) + "." + std::to_string(b) +
                       " is not one this helper reads (1.2 to 2.x)");
      default:
        break;
    }
    // Everything else comes after the version.
    if (!version_) return refused(kMalformed);
    if (tag >= kImageSize && tag <= kFileSha1) return field(tag, a, b, payload);
    if (tag == kEnd) {
      if (!payload.empty() || a != 0 || b != 0) return refused(kMalformed);
      if (!headerJudged_) {
        if (auto stop = judgeHeader()) return stop;
      }
      int64_t held = 0;
      for (const ModelRange& r : map_.ranges) held += r.last - r.first + 1;
      if (held != map_.mappedBlocks) {
        return refused("MappedBlocksCount is " + std::to_string(map_.mappedBlocks) + ", its ranges hold " +
                       std::to_string(held) + " blocks");
      }
      ended_ = true;
      return std::nullopt;
    }
    return refused(kMalformed);
  }

  // A header field: once each, before the ranges.
  std::optional<Verdict> field(uint32_t tag, int64_t a, int64_t b, std::string_view payload) {
    if (headerJudged_ || given_[tag] || b != 0) return refused(kMalformed);
    given_[tag] = true;
    if (tag == kFileChecksum || tag == kFileSha1) {
      if (a != 0 || payload.size() > kMostText) return refused(kMalformed);
      (tag == kFileChecksum ? fileChecksum_ : fileSha1_) = payload;
      return std::nullopt;
    }
    if (tag == kChecksumType) {
      if (!payload.empty() || (a != 1 && a != 2)) return refused(kMalformed);
      map_.sha1 = a == 1;
      return std::nullopt;
    }
    if (!payload.empty() || a < 0) return refused(kMalformed);
    (tag == kImageSize     ? map_.imageSize
     : tag == kBlockSize   ? map_.blockSize
     : tag == kBlocksCount ? map_.blocksCount
                           : map_.mappedBlocks) = a;
    return std::nullopt;
  }

  [[nodiscard]] bool newer() const { return version_->major == 2 || version_->minor >= 4; }

  // Once the first range or the end comes.
  std::optional<Verdict> judgeHeader() {
    headerJudged_ = true;
    const bool v13 = !newer() && version_->minor == 3;
    const struct {
      uint32_t tag;
      const char* name;
      bool needed;
    } fields[] = {
        {kImageSize, "ImageSize", true},         {kBlockSize, "BlockSize", true},
        {kBlocksCount, "BlocksCount", true},     {kMappedBlocks, "MappedBlocksCount", true},
        {kChecksumType, "ChecksumType", newer()}, {kFileChecksum, "BmapFileChecksum", newer()},
        {kFileSha1, "BmapFileSHA1", v13},
    };
    for (const auto& f : fields) {
      if (f.needed && !given_[f.tag]) return refused(std::string(f.name) + " is missing");
    }
    // Checksums are SHA-1 before 1.4, whatever the file says.
    if (!newer()) map_.sha1 = true;
    if (map_.blockSize == 0) return refused("BlockSize is 0");
    // Past this, the end of the image's last block is past what is counted in.
    if (static_cast<__int128>(map_.imageSize) + map_.blockSize > std::numeric_limits<int64_t>::max()) {
      return refused("ImageSize is too large");
    }
    const int64_t count = (map_.imageSize + map_.blockSize - 1) / map_.blockSize;
    if (map_.blocksCount != count) {
      return refused("BlocksCount is " + std::to_string(map_.blocksCount) + ", ImageSize and BlockSize make " +
                     std::to_string(count));
    }
    if (newer()) return ownChecksum("BmapFileChecksum", fileChecksum_);
    if (v13) return ownChecksum("BmapFileSHA1", fileSha1_);
    return std::nullopt;
  }

  // Over the file with the first place the checksum's text stands zeroed, as
  // the format's own tool takes it.
  std::optional<Verdict> ownChecksum(const std::string& name, const std::string& text) {
    const size_t digits = map_.sha1 ? 40 : 64;
    const auto stated = bytesOfHex(text);
    if (!stated || text.size() != digits) {
      return refused(name + " is not " + std::to_string(digits) + " hex digits");
    }
    std::string zeroed(file_);
    if (const size_t at = zeroed.find(text); at != std::string::npos) {
      zeroed.replace(at, digits, digits, '0');
    }
    const std::string actual = digestOf(map_.sha1, zeroed);
    if (actual != *stated) {
      return refused("its own checksum is wrong: the file's is " + hexOf(actual) + ", it says " + hexOf(*stated));
    }
    return std::nullopt;
  }

  // A range: the attribute of its version, a checksum of its type, after
  // the one before it, inside the image.
  std::optional<Verdict> range(int64_t first, int64_t last, int64_t kind,
                               std::string_view checksum) {
    if (!version_) return refused(kMalformed);
    if ((kind != 1 && kind != 2) || checksum.size() > kMostText / 2 || first < 0 || last < 0) {
      return refused(kMalformed);
    }
    if (!headerJudged_) {
      if (auto stop = judgeHeader()) return stop;
    }
    const std::string blocks = blocksText(first, last);
    if (kind != (newer() ? 2 : 1)) {  // 1 sha1, 2 chksum
      return refused("range " + blocks + " has no " + (newer() ? "chksum" : "sha1") + " attribute");
    }
    const size_t size = map_.sha1 ? 20 : 32;
    if (checksum.size() != size) {
      return refused("range " + blocks + " has a checksum of " + std::to_string(2 * checksum.size()) +
                     " hex digits, not " + std::to_string(2 * size));
    }
    if (first > last) return refused("range " + blocks + " ends before it starts");
    if (!map_.ranges.empty()) {
      const ModelRange& before = map_.ranges.back();
      if (first < before.first) return refused("ranges are out of order at block " + std::to_string(first));
      if (first <= before.last) return refused("ranges overlap at block " + std::to_string(first));
    }
    if (last >= map_.blocksCount) {
      return refused("range " + blocks + " goes past the last block, " + std::to_string(map_.blocksCount - 1));
    }
    map_.ranges.push_back({first, last, std::string(checksum)});
    return std::nullopt;
  }

  struct Version {
    int64_t major, minor;
  };

  std::string_view file_;
  ModelMap map_;
  std::optional<Version> version_;
  bool given_[kEnd + 1] = {};
  std::string fileChecksum_;
  std::string fileSha1_;
  bool headerJudged_ = false;
  bool ended_ = false;
};

// What the check made of `records`, against what the model says.
void compare(const helper::Result<helper::BlockMap>& got, std::string_view records, std::string_view file) {
  const Verdict want = Model(file).judge(records);
  if (!got) {
    check(!want.map);
    check(want.reason == kAnyReason || got.error().message() == want.reason);
    // One line, whatever the child sent.
    for (const char c : got.error().message()) {
      check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
    return;
  }
  check(want.map.has_value());
  const ModelMap& m = *want.map;
  check(got->imageSize == m.imageSize && got->blockSize == m.blockSize && got->blocksCount == m.blocksCount &&
        got->mappedBlocks == m.mappedBlocks);
  check(got->checksumType == (m.sha1 ? helper::HashType::Sha1 : helper::HashType::Sha256));
  check(got->ranges.size() == m.ranges.size());
  int64_t bytes = 0;
  for (size_t i = 0; i < m.ranges.size(); ++i) {
    const helper::MappedRange& r = got->ranges[i];
    const ModelRange& w = m.ranges[i];
    check(r.first == w.first && r.last == w.last && r.checksum == w.checksum);
    // A range's bytes: its blocks, the last one cut short where the image ends.
    const int64_t begin = w.first * m.blockSize;
    const int64_t end = std::min((w.last + 1) * m.blockSize, m.imageSize);
    check(begin < end && got->begin(r) == begin && got->end(r) == end);
    bytes += end - begin;
  }
  check(got->mappedBytes() == bytes && bytes <= m.imageSize);
}

// ---- A map written from a few numbers ----

// The input read a third way, as the numbers of a map that the target
// writes out as a well-formed file, sealed with its own checksum: every
// mutation of a number is a map that passes the file's checks and is
// judged by the range and count checks behind them. A byte below 0x80
// keeps its part of the map true, as any text does; one from 0x80 up puts
// it off by -8 to 7 (its low four bits less 8), one mistake a byte.
bool off(uint8_t byte) { return byte >= 0x80; }
int64_t offBy(uint8_t byte) { return off(byte) ? byte % 16 - 8 : 0; }

// Byte 0: the version (1.2, 1.3, 2.0 with SHA-256, 2.0 with SHA-1); 1: the
// block size (a power of two to 4096, or 0); 2: the blocks after the last
// range; 3: how much of the last block the image lacks; 4 and 5: how far
// the stated block count and mapped count are off; then three bytes a
// range, for up to 16: the gap before it (0 to 2 blocks, or 1 to 4 blocks
// back into the one before), its length, and how far its checksum's length
// is off (with bit 4 set: how far the mapped count is off, which one byte
// of the header alone would make a rare mistake).
std::string mapFromNumbers(std::span<const uint8_t> n) {
  if (n.size() < 6) return {};
  const bool v13 = n[0] % 4 == 1;
  const bool newer = n[0] % 4 >= 2;
  const bool sha1 = n[0] % 4 != 2;
  const int64_t block = off(n[1]) ? 0 : int64_t{1} << (n[1] % 13);
  std::string ranges;
  int64_t mapped = offBy(n[5]);
  int64_t last = -1;
  for (size_t at = 6; at + 3 <= std::min<size_t>(n.size(), 6 + 3 * 16); at += 3) {
    const int64_t first = last + 1 + (off(n[at]) ? -1 - n[at] % 4 : n[at] % 3);
    last = first + (off(n[at + 1]) ? offBy(n[at + 1]) : n[at + 1] % 4);
    mapped += last - first + 1;
    const bool countOff = (n[at + 2] & 0x10) != 0;
    if (countOff) mapped += offBy(n[at + 2]);
    const int64_t checksumOff = countOff ? 0 : offBy(n[at + 2]);
    const auto bytes = static_cast<size_t>(std::max<int64_t>(0, (sha1 ? 20 : 32) + checksumOff));
    ranges += std::string("<Range ") + (newer ? "chksum" : "sha1") + "=\"" +
              hexOf(std::string(bytes, static_cast<char>(at))) + "\">" + blocksText(first, last) + "</Range>";
  }
  const int64_t blocks = std::max<int64_t>(0, last + 1 + (off(n[2]) ? offBy(n[2]) : n[2] % 3));
  const int64_t image = std::max<int64_t>(0, blocks * block - (block == 0 ? 0 : n[3] % block));
  const int64_t count = block == 0 ? 0 : (image + block - 1) / block;
  const std::string own = v13 ? "BmapFileSHA1" : "BmapFileChecksum";
  const std::string zeros(sha1 ? 40 : 64, '0');
  std::string xml = std::string("<bmap version=\"") + (newer ? "2.0" : v13 ? "1.3" : "1.2") + "\">" +
                    "<ImageSize>" + std::to_string(image) + "</ImageSize><BlockSize>" + std::to_string(block) +
                    "</BlockSize><BlocksCount>" + std::to_string(count + offBy(n[4])) +
                    "</BlocksCount><MappedBlocksCount>" + std::to_string(mapped) +
                    "</MappedBlocksCount>";
  if (newer) xml += std::string("<ChecksumType>") + (sha1 ? "sha1" : "sha256") + "</ChecksumType>";
  if (newer || v13) xml += "<" + own + ">" + zeros + "</" + own + ">";
  xml += "<BlockMap>" + ranges + "</BlockMap></bmap>";
  if (newer || v13) xml.replace(xml.find(zeros), zeros.size(), hexOf(digestOf(sha1, xml)));
  return xml;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  compare(helper::checkBlockMapRecords(input, input), input, input);
  const std::string records = helper::parseBlockMapRecords(input);
  compare(helper::checkBlockMapRecords(records, input), records, input);
  const std::string written = mapFromNumbers({data, size});
  const std::string writtenRecords = helper::parseBlockMapRecords(written);
  compare(helper::checkBlockMapRecords(writtenRecords, written), writtenRecords, written);
  return 0;
}
