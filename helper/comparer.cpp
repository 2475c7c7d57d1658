#include "comparer.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

namespace helper {

namespace {

// Where `ours` and `theirs` first differ, from `begin` to `end`; `end` if
// nowhere. memcmp, which compares many bytes at a time, says whether they
// differ at all; only then are bytes looked at one by one.
size_t firstDifference(const char* ours, const char* theirs, size_t begin, size_t end) {
  if (begin >= end || std::memcmp(ours + begin, theirs + begin, end - begin) == 0) return end;
  const auto* a = std::mismatch(ours + begin, ours + end, theirs + begin).first;
  return static_cast<size_t>(a - ours);
}

Error readFailed(const Error& error) { return error.wrap("read failed"); }

}  // namespace

Result<Comparer> Comparer::open(const Target& target, std::string imagePath, const Plan& plan) {
  auto device = target.open(O_RDONLY);
  if (!device) return std::unexpected(device.error());
  // A read-back that goes through the page cache compares the image with
  // RAM: right after a burn the cache holds exactly what was written,
  // whatever the stick kept. O_DIRECT reads the medium. Where it is refused,
  // whatever the cache holds of the device is dropped first, which is the
  // next best thing: from then on, reads come from the medium too.
  const bool block = target.isBlockDevice();
  const size_t align = std::max(pageSize(), block ? device->logicalBlockSize() : 0);
  const bool direct = device->setDirect();
  if (!direct) device->dropCache(block);
  return Comparer(std::move(*device), target.path(), std::move(imagePath), plan.map() == nullptr,
                  direct, align);
}

Outcome Comparer::differsAt(int64_t byte) {
  differs_ = true;
  return fail("verify failed: " + printable(devicePath_) + " differs from " +
              printable(imagePath_) + " at byte " + std::to_string(byte));
}

Outcome Comparer::endsAt(int64_t byte) {
  differs_ = true;
  return fail("verify failed: " + printable(devicePath_) + " ends at byte " +
              std::to_string(byte) + ", before the end of " + printable(imagePath_));
}

Outcome Comparer::take(const Moved& chunk) {
  const int64_t offset = chunk.offset;
  const std::span<const char> ours = chunk.data;
  const std::span<const Piece> pieces = chunk.pieces;
  char* const theirs = theirs_.get();
  const size_t n = ours.size();
  const auto at = [offset](size_t byte) { return offset + static_cast<int64_t>(byte); };
  if (inOrder_) {
    // A last partial block is read whole: O_DIRECT reads whole blocks only.
    const size_t want = std::min(kChunkSize, (n + align_ - 1) / align_ * align_);
    auto m = device_.readFull({theirs, want}, direct_ ? align_ : 0);
    if (!m) return std::unexpected(readFailed(m.error()));
    const size_t common = std::min(n, *m);
    if (const size_t d = firstDifference(ours.data(), theirs, 0, common); d < common) {
      return differsAt(at(d));
    }
    if (*m < n) return endsAt(at(*m));
    return {};
  }
  size_t readTo = 0;  // how far this chunk of the device has been read
  for (const Piece& p : pieces) {
    const size_t end = std::min(p.end, n);
    if (p.begin >= end) continue;
    // Only the pieces are read, each widened to whole blocks of the device
    // for O_DIRECT.
    const size_t from = std::max(readTo, p.begin / align_ * align_);
    const size_t to = std::min(kChunkSize, (end + align_ - 1) / align_ * align_);
    if (from < to) {
      auto m = device_.readFullAt({theirs + from, to - from}, at(from), direct_ ? align_ : 0);
      if (!m) return std::unexpected(readFailed(m.error()));
      if (from + *m < end) {
        // What it holds is compared first: a difference comes before its end.
        const size_t held = std::max(from + *m, p.begin);
        if (const size_t d = firstDifference(ours.data(), theirs, p.begin, held); d < held) {
          return differsAt(at(d));
        }
        return endsAt(at(from + *m));
      }
      readTo = to;
    }
    if (const size_t d = firstDifference(ours.data(), theirs, p.begin, end); d < end) {
      return differsAt(at(d));
    }
  }
  return {};
}

}  // namespace helper
