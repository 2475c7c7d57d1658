#include "verifier.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "cancel.h"
#include "chunk.h"
#include "image.h"
#include "map_walk.h"
#include "progress.h"

namespace helper {

namespace {

// How the device will be read.
struct DeviceReads {
  bool direct = false;  // O_DIRECT: every read goes to the medium
  size_t align = 0;     // buffer address, offsets and lengths are multiples of this
};

// A read-back that goes through the page cache compares the image with RAM:
// right after a burn the cache holds exactly what was written, whatever the
// stick kept. O_DIRECT reads the medium. Where it is refused, whatever the
// cache holds of the device is dropped first, which is the next best thing:
// from then on, reads come from the medium too.
DeviceReads bypassCache(File& device, bool block) {
  DeviceReads how;
  how.align = std::max(pageSize(), block ? device.logicalBlockSize() : 0);
  how.direct = device.setDirect();
  if (!how.direct) device.dropCache(block);
  return how;
}

// What a verify says of the device and the image, worded once for both ways
// of reading them.
struct Verdicts {
  Image& image;
  const Target& target;
  int progressFd;
  const std::optional<Digest>& expected;

  // A checked verify proves the image too: one that is not the published
  // one is told as such whatever the device holds, since the device was
  // compared with the wrong bytes.
  [[nodiscard]] Outcome imageProven() const {
    if (!expected) return {};
    auto digests = image.digests();
    if (!digests) return std::unexpected(digests.error().wrap("read failed"));
    return checkDigest(*digests, *expected, image.path());
  }
  // A difference found in a decoded image may be the image's own fault, shown
  // only by a checksum further on: the rest is read first, and a corrupt
  // image is told as such, not blamed on a healthy device. So is one that
  // is not the published one, and that outranks what a block map says too.
  [[nodiscard]] Outcome unlessImageFails(const Error& verdict) const {
    auto rest = image.checkRest([this] { return keepGoing(progressFd); });
    if (!rest) return std::unexpected(rest.error().wrap("read failed"));
    if (auto proven = imageProven(); !proven) return proven;
    return std::unexpected(verdict);
  }
  [[nodiscard]] Outcome differsAt(int64_t byte) const {
    return unlessImageFails(Error("verify failed: " + printable(target.path()) +
                                  " differs from " + printable(image.path()) + " at byte " +
                                  std::to_string(byte)));
  }
  [[nodiscard]] Outcome endsAt(int64_t byte) const {
    return unlessImageFails(Error("verify failed: " + printable(target.path()) +
                                  " ends at byte " + std::to_string(byte) +
                                  ", before the end of " + printable(image.path())));
  }
};

// Where `ours` and `theirs` first differ, from `begin` to `end`; `end` if
// nowhere. memcmp, which compares many bytes at a time, says whether they
// differ at all; only then are bytes looked at one by one.
size_t firstDifference(const char* ours, const char* theirs, size_t begin, size_t end) {
  if (begin >= end || std::memcmp(ours + begin, theirs + begin, end - begin) == 0) return end;
  const auto* a = std::mismatch(ours + begin, ours + end, theirs + begin).first;
  return static_cast<size_t>(a - ours);
}

}  // namespace

Outcome verify(Image& image, const Target& target, Syscalls& sys, int progressFd,
               const std::optional<Digest>& expected) {
  auto device = target.open(O_RDONLY);
  if (!device) return std::unexpected(device.error());
  const DeviceReads how = bypassCache(*device, target.isBlockDevice());
  ChunkBuffer theirs = allocateChunk(how.align);

  Progress progress(sys, progressFd, image.progressTotal());
  if (expected) image.startHashing();
  const Verdicts verdicts{image, target, progressFd, expected};
  int64_t offset = 0;
  for (;;) {
    if (auto go = keepGoing(progressFd); !go) return go;
    auto ours = image.next();
    if (!ours) return std::unexpected(ours.error().wrap("read failed"));
    const size_t n = ours->size();
    if (n == 0) break;
    // A last partial block is read whole: O_DIRECT reads whole blocks only.
    const size_t want = std::min(kChunkSize, (n + how.align - 1) / how.align * how.align);
    auto m = device->readFull({theirs.get(), want}, how.direct ? how.align : 0);
    if (!m) return std::unexpected(m.error().wrap("read failed"));

    const size_t common = std::min(n, *m);
    if (const size_t at = firstDifference(ours->data(), theirs.get(), 0, common); at < common) {
      return verdicts.differsAt(offset + static_cast<int64_t>(at));
    }
    if (*m < n) return verdicts.endsAt(offset + static_cast<int64_t>(*m));
    offset += static_cast<int64_t>(n);
    if (auto r = progress.report(image.progressDone()); !r) return r;
    if (n < kChunkSize) break;  // the image ended inside this chunk
  }
  return verdicts.imageProven();
}

Outcome verifyMapped(Image& image, const BlockMap& map, const Target& target, Syscalls& sys,
                     int progressFd, const std::optional<Digest>& expected) {
  auto device = target.open(O_RDONLY);
  if (!device) return std::unexpected(device.error());
  const DeviceReads how = bypassCache(*device, target.isBlockDevice());
  // Two in turn: one chunk's ranges are hashed while the next is read.
  const std::array<ChunkBuffer, 2> buffers{allocateChunk(how.align), allocateChunk(how.align)};

  Progress progress(sys, progressFd, map.mappedBytes());
  if (expected) image.startHashing();
  const Verdicts verdicts{image, target, progressFd, expected};
  MapWalk walk(map, image.path());
  // A range found wrong outranks what the device holds further on.
  auto rangesSoFar = [&]() -> Outcome {
    if (auto ok = walk.finish(); !ok) return verdicts.unlessImageFails(ok.error());
    return {};
  };
  int64_t done = 0;
  size_t turn = 0;
  for (int64_t offset = 0;; offset += static_cast<int64_t>(kChunkSize)) {
    if (auto go = keepGoing(progressFd); !go) return go;
    const std::span<const Piece> pieces = walk.piecesOf(offset);
    auto ours = image.nextOnly(pieces);
    if (!ours) return std::unexpected(ours.error().wrap("read failed"));
    if (ours->empty() && walk.over(offset)) break;
    // An image read whole anyway that holds data the map leaves out is not
    // the map's, whatever the device holds.
    if (image.readsWhole()) {
      if (auto gaps = walk.checkGaps(*ours); !gaps) {
        if (auto r = rangesSoFar(); !r) return r;
        return verdicts.unlessImageFails(gaps.error());
      }
    }
    char* const theirs = buffers[turn++ % buffers.size()].get();
    int64_t bytes = 0;
    size_t readTo = 0;  // how far this chunk of the device has been read
    for (const Piece& p : pieces) {
      const size_t end = std::min(p.end, ours->size());
      if (p.begin >= end) continue;
      // Only the ranges are read, each widened to whole blocks of the
      // device for O_DIRECT.
      const size_t from = std::max(readTo, p.begin / how.align * how.align);
      const size_t to = std::min(kChunkSize, (end + how.align - 1) / how.align * how.align);
      if (from < to) {
        auto m = device->readFullAt({theirs + from, to - from},
                                    offset + static_cast<int64_t>(from), how.direct ? how.align : 0);
        if (!m) return std::unexpected(m.error().wrap("read failed"));
        if (from + *m < end) {
          // What it holds is compared first: a difference comes before its end.
          const size_t held = std::max(from + *m, p.begin);
          const size_t at = firstDifference(ours->data(), theirs, p.begin, held);
          if (auto r = rangesSoFar(); !r) return r;
          if (at < held) return verdicts.differsAt(offset + static_cast<int64_t>(at));
          return verdicts.endsAt(offset + static_cast<int64_t>(from + *m));
        }
        readTo = to;
      }
      if (const size_t at = firstDifference(ours->data(), theirs, p.begin, end); at < end) {
        if (auto r = rangesSoFar(); !r) return r;
        return verdicts.differsAt(offset + static_cast<int64_t>(at));
      }
      bytes += static_cast<int64_t>(end - p.begin);
    }
    // The ranges' checksums are taken over what the device holds, in our
    // own memory: equal to the image there, they prove both.
    if (auto ok = walk.check({theirs, ours->size()}); !ok) {
      return verdicts.unlessImageFails(ok.error());
    }
    if (bytes == 0) continue;
    done += bytes;
    if (auto r = progress.report(done); !r) return r;
  }
  if (auto r = rangesSoFar(); !r) return r;
  return verdicts.imageProven();
}
}  // namespace helper
