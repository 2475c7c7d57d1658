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

Result<Comparer> Comparer::open(const Target& target, std::string imagePath, bool inOrder) {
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
  return Comparer(std::move(*device), target.path(), std::move(imagePath), inOrder, direct, align);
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
  auto held = fetch(chunk.offset, chunk.data.size(), chunk.pieces);
  if (!held) return std::unexpected(held.error());
  return compareFetched(chunk, *held);
}

Result<size_t> Comparer::fetch(int64_t offset, std::size_t n, std::span<const Piece> pieces) {
  char* const theirs = theirs_.get();
  const auto at = [offset](size_t byte) { return offset + static_cast<int64_t>(byte); };
  if (inOrder_) {
    // A last partial block is read whole: O_DIRECT reads whole blocks only.
    const size_t want = std::min(kChunkSize, (n + align_ - 1) / align_ * align_);
    auto m = device_.readFull({theirs, want}, direct_ ? align_ : 0);
    if (!m) return std::unexpected(readFailed(m.error()));
    return std::min(n, *m);
  }
  size_t readTo = 0;  // how far this chunk of the device has been read
  for (const Piece& p : pieces) {
    const size_t end = std::min(p.end, n);
    if (p.begin >= end) continue;
    // Only the pieces are read, each widened to whole blocks of the device
    // for O_DIRECT.
    const size_t from = std::max(readTo, p.begin / align_ * align_);
    const size_t to = std::min(kChunkSize, (end + align_ - 1) / align_ * align_);
    if (from >= to) continue;
    auto m = device_.readFullAt({theirs + from, to - from}, at(from), direct_ ? align_ : 0);
    if (!m) return std::unexpected(readFailed(m.error()));
    if (from + *m < end) return from + *m;
    readTo = to;
  }
  return n;
}

Result<size_t> Comparer::readAt(std::span<char> into, int64_t offset) {
  auto m = device_.readFullAt(into, offset, direct_ ? align_ : 0);
  if (!m) return std::unexpected(readFailed(m.error()));
  return *m;
}

Outcome Comparer::compareFetched(const Moved& chunk, size_t held) {
  const std::span<const char> ours = chunk.data;
  const char* const theirs = theirs_.get();
  const auto at = [&chunk](size_t byte) { return chunk.offset + static_cast<int64_t>(byte); };
  for (const Piece& p : chunk.pieces) {
    const size_t end = std::min(p.end, ours.size());
    // What the device holds is compared first: a difference comes before
    // its end.
    const size_t to = std::min(end, held);
    if (const size_t d = firstDifference(ours.data(), theirs, p.begin, to); d < to) {
      return differsAt(at(d));
    }
    if (end > held) return endsAt(at(held));
  }
  return {};
}

}  // namespace helper
