#include "image_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>

#include "cancel.h"
#include "map_walk.h"
#include "progress.h"
#include "write_behind.h"

namespace helper {

namespace {

// How many written chunks may wait for the device before the copy waits for
// the oldest. One keeps the device busy while the next chunk is read; more
// only adds to what a cancel leaves behind.
constexpr size_t kUnsettled = 1;

// What a checked burn holds back: the first chunk of the image, which holds
// whatever makes a device bootable or mountable (partition table, boot
// sector, file system header). Until the image is proven, the device's
// first chunk holds zeros instead.
struct HeldBack {
  ChunkBuffer bytes = allocateChunk();
  size_t len = 0;
  bool taken = false;
  int64_t measure = 0;  // how far the image's progress measure stood after it
};

// Zeros over the device's first chunk (no more than the device or, for a
// file, the image holds), made durable before any byte of the image is
// written: whatever ends the burn before the image is proven, a cancel, a
// failure or a SIGKILL, leaves nothing there to boot or mount.
Outcome zeroFirstChunk(File& device, const Target& target, int64_t imageSize) {
  auto len = static_cast<int64_t>(kChunkSize);
  if (target.capacity() > 0) {
    len = std::min(len, target.capacity());
  } else if (imageSize > 0) {
    len = std::min(len, imageSize);
  }
  const ChunkBuffer zeros = allocateChunk();
  std::memset(zeros.get(), 0, static_cast<size_t>(len));
  if (auto w = device.writeAllAt({zeros.get(), static_cast<size_t>(len)}, 0); !w) return w;
  return device.sync();
}

// Chunks written and not yet known to be on the device, each reported once
// it is, in order.
class Unsettled {
 public:
  Unsettled(WriteBehind& behind, Progress& progress) : behind_(&behind), progress_(&progress) {}

  // `done`: where the progress measure stands once this chunk is on the
  // device; `bytes`: what was written of [offset, offset + len).
  void push(int64_t offset, int64_t len, int64_t done, int64_t bytes) {
    chunks_.push_back({offset, len, done, bytes});
    pending_ += bytes;
  }

  // Waits for the oldest chunks until no more than `bytes` are still on
  // their way, the newest chunk aside.
  Outcome settleOver(int64_t bytes) {
    while (chunks_.size() > 1 && pending_ - chunks_.back().bytes > bytes) {
      if (auto s = settleOne(); !s) return s;
    }
    return {};
  }

  // Waits for the oldest chunks until `keep` are left, reporting each one.
  Outcome settleTo(size_t keep) {
    while (chunks_.size() > keep) {
      if (auto s = settleOne(); !s) return s;
    }
    return {};
  }

  // A failing read or write still owes the lines of the chunks before it.
  Outcome failWith(const Error& error) {
    if (auto s = settleTo(0); !s) return s;
    return std::unexpected(error);
  }

 private:
  struct Chunk {
    int64_t offset;
    int64_t len;
    int64_t done;
    int64_t bytes;
  };
  Outcome settleOne() {
    const Chunk c = chunks_.front();
    if (auto s = behind_->settle(c.offset, c.len); !s) {
      return std::unexpected(s.error().wrap("write failed"));
    }
    chunks_.pop_front();
    pending_ -= c.bytes;
    return progress_->report(c.done);
  }
  WriteBehind* behind_;
  Progress* progress_;
  std::deque<Chunk> chunks_;
  int64_t pending_ = 0;  // bytes written and not yet settled
};

// The end of a copy: the image proven against `expected` where one is given,
// then the device's own cache flushed: only after this is the last chunk
// reported, and only then may a person pull the stick.
Outcome proveAndFlush(Image& image, const std::optional<Digest>& expected, File& device,
                      Unsettled& unsettled) {
  if (expected) {
    auto digests = image.digests();
    if (!digests) return std::unexpected(digests.error().wrap("read failed"));
    if (auto ok = checkDigest(*digests, *expected, image.path()); !ok) return ok;
  }
  if (auto s = device.sync(); !s) return std::unexpected(s.error().wrap("write failed"));
  return unsettled.settleTo(0);
}

// Once the image is proven and the rest of it is on the device: the held-back
// first chunk's `pieces`, what makes it bootable, flushed as the rest was,
// and only then its line, `done`.
Outcome writeHeldBack(File& device, const HeldBack& held, std::span<const Piece> pieces,
                      Progress& progress, int64_t done) {
  for (const Piece& p : pieces) {
    const std::span<const char> piece(held.bytes.get() + p.begin, p.end - p.begin);
    if (auto w = device.writeAllAt(piece, static_cast<int64_t>(p.begin)); !w) {
      return std::unexpected(w.error().wrap("write failed"));
    }
  }
  if (auto s = device.sync(); !s) return std::unexpected(s.error().wrap("write failed"));
  return progress.report(done);
}

}  // namespace

Outcome burn(Image& image, const Target& target, Syscalls& sys, int progressFd,
             const std::optional<Digest>& expected) {
  // O_EXCL asks a block device for exclusive use: the kernel refuses it while
  // a file system on it or on one of its partitions is mounted, or swap, RAID
  // or device-mapper holds it. Other files ignore it.
  auto device = target.open(O_WRONLY | O_EXCL);
  if (!device) return std::unexpected(device.error());

  Progress progress(sys, progressFd, image.progressTotal());
  WriteBehind behind(*device, target.kind() != TargetKind::InMemoryFile);
  Unsettled unsettled(behind, progress);
  std::optional<HeldBack> held;
  if (expected) {
    image.startHashing();
    held.emplace();
    if (auto z = zeroFirstChunk(*device, target, image.size()); !z) {
      return std::unexpected(z.error().wrap("write failed"));
    }
  }

  int64_t written = 0;
  for (;;) {
    if (auto go = keepGoing(progressFd); !go) return go;
    auto chunk = image.next();
    if (!chunk) return unsettled.failWith(chunk.error().wrap("read failed"));
    if (chunk->empty()) break;
    const auto len = static_cast<int64_t>(chunk->size());
    if (held && !held->taken) {
      std::ranges::copy(*chunk, held->bytes.get());
      held->len = chunk->size();
      held->taken = true;
      held->measure = image.progressDone();
      written += len;
      continue;
    }
    // After the held-back chunk, every write says where it goes.
    if (auto w = held ? device->writeAllAt(*chunk, written) : device->writeAll(*chunk); !w) {
      return unsettled.failWith(w.error().wrap("write failed"));
    }
    if (auto s = behind.start(written, len); !s) {
      return unsettled.failWith(s.error().wrap("write failed"));
    }
    unsettled.push(written, len, image.progressDone() - (held ? held->measure : 0), len);
    written += len;
    // Without write-out there is nothing to wait for: a chunk's line follows
    // its write at once. Only the one that ends the image waits, for the flush.
    const bool last = image.size() > 0 && written >= image.size();
    if (auto s = unsettled.settleTo(behind.active() || last ? kUnsettled : 0); !s) return s;
  }

  if (auto ok = proveAndFlush(image, expected, *device, unsettled); !ok) return ok;
  if (!held || held->len == 0) return {};
  const std::array<Piece, 1> whole{Piece{0, held->len}};
  return writeHeldBack(*device, *held, whole, progress, image.progressDone());
}

Outcome burnMapped(Image& image, const BlockMap& map, const Target& target, Syscalls& sys,
                   int progressFd, const std::optional<Digest>& expected) {
  auto device = target.open(O_WRONLY | O_EXCL);
  if (!device) return std::unexpected(device.error());

  // Progress counts the bytes the map holds: they are all that is written.
  Progress progress(sys, progressFd, map.mappedBytes());
  WriteBehind behind(*device, target.kind() != TargetKind::InMemoryFile);
  Unsettled unsettled(behind, progress);
  MapWalk walk(map, image.path());
  if (expected) image.startHashing();
  // Checked range by range: the first chunk is held back, as for a digest,
  // until every range has proven itself.
  HeldBack held;
  std::vector<Piece> heldPieces;
  if (auto z = zeroFirstChunk(*device, target, map.imageSize); !z) {
    return std::unexpected(z.error().wrap("write failed"));
  }
  // Pieces are copied out of the image's buffer (a decoder's ring, which the
  // decoder can still write) before they are hashed: what is hashed is what
  // is written. Two buffers in turn, one of them hashed while the other is
  // filled.
  const std::array<ChunkBuffer, 2> ours{allocateChunk(), allocateChunk()};
  size_t turn = 0;

  int64_t done = 0;  // mapped bytes written, less those held back
  for (int64_t offset = 0;; offset += static_cast<int64_t>(kChunkSize)) {
    if (auto go = keepGoing(progressFd); !go) return go;
    const std::span<const Piece> pieces = walk.piecesOf(offset);
    auto chunk = image.nextOnly(pieces);
    if (!chunk) return unsettled.failWith(chunk.error().wrap("read failed"));
    if (chunk->empty() && walk.over(offset)) break;
    // An image read whole anyway shows what the map leaves out; the ranges
    // before it have their say first.
    if (image.readsWhole()) {
      if (auto gaps = walk.checkGaps(*chunk); !gaps) {
        if (auto ok = walk.finish(); !ok) return unsettled.failWith(ok.error());
        return unsettled.failWith(gaps.error());
      }
    }
    char* into = offset == 0 ? held.bytes.get() : ours[turn++ % ours.size()].get();
    int64_t bytes = 0;
    for (const Piece& p : pieces) {
      const size_t end = std::min(p.end, chunk->size());
      if (p.begin >= end) continue;
      std::copy(chunk->begin() + static_cast<ptrdiff_t>(p.begin),
                chunk->begin() + static_cast<ptrdiff_t>(end), into + p.begin);
      bytes += static_cast<int64_t>(end - p.begin);
    }
    if (auto ok = walk.check({into, chunk->size()}); !ok) return unsettled.failWith(ok.error());
    if (offset == 0) {
      heldPieces.assign(pieces.begin(), pieces.end());
      held.measure = bytes;
      continue;
    }
    if (pieces.empty()) continue;
    for (const Piece& p : pieces) {
      const std::span<const char> piece(into + p.begin, p.end - p.begin);
      if (auto w = device->writeAllAt(piece, offset + static_cast<int64_t>(p.begin)); !w) {
        return unsettled.failWith(w.error().wrap("write failed"));
      }
    }
    const int64_t from = offset + static_cast<int64_t>(pieces.front().begin);
    const auto span = static_cast<int64_t>(pieces.back().end - pieces.front().begin);
    if (auto s = behind.start(from, span); !s) {
      return unsettled.failWith(s.error().wrap("write failed"));
    }
    done += bytes;
    unsettled.push(from, span, done, bytes);
    // A chunk of a map may hold a few blocks only: the device is kept as
    // busy as by whole chunks when the wait is for a chunk's worth of bytes,
    // not for each chunk in turn.
    const bool last = done + held.measure >= map.mappedBytes();
    if (!behind.active() && !last) {
      if (auto s = unsettled.settleTo(0); !s) return s;
    } else if (auto s = unsettled.settleOver(static_cast<int64_t>(kChunkSize * kUnsettled)); !s) {
      return s;
    }
  }

  if (auto ok = walk.finish(); !ok) return unsettled.failWith(ok.error());
  if (auto ok = proveAndFlush(image, expected, *device, unsettled); !ok) return ok;
  // Every range has proven itself and is on the device: now the first
  // chunk's ranges, whose gaps stay zero.
  return writeHeldBack(*device, held, heldPieces, progress, map.mappedBytes());
}

}  // namespace helper
