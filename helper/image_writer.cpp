#include "image_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

#include "cancel.h"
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
  std::optional<HeldBack> held;
  if (expected) {
    image.startHashing();
    held.emplace();
    if (auto z = zeroFirstChunk(*device, target, image.size()); !z) {
      return std::unexpected(z.error().wrap("write failed"));
    }
  }
  struct Chunk {
    int64_t offset;
    int64_t len;
    int64_t done;  // where the image stood once this chunk was read, less what is held back
  };
  std::deque<Chunk> unsettled;  // written, not yet known to be on the device
  // Waits for the oldest chunks until `keep` are left, reporting each one.
  auto settleTo = [&](size_t keep) -> Outcome {
    while (unsettled.size() > keep) {
      const Chunk c = unsettled.front();
      if (auto s = behind.settle(c.offset, c.len); !s) {
        return std::unexpected(s.error().wrap("write failed"));
      }
      unsettled.pop_front();
      if (auto r = progress.report(c.done); !r) return r;
    }
    return {};
  };

  int64_t written = 0;
  for (;;) {
    if (auto go = keepGoing(progressFd); !go) return go;
    auto chunk = image.next();
    // A failing read or write still owes the lines of the chunks before it.
    if (!chunk) {
      if (auto s = settleTo(0); !s) return s;
      return std::unexpected(chunk.error().wrap("read failed"));
    }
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
      if (auto s = settleTo(0); !s) return s;
      return std::unexpected(w.error().wrap("write failed"));
    }
    if (auto s = behind.start(written, len); !s) {
      if (auto earlier = settleTo(0); !earlier) return earlier;
      return std::unexpected(s.error().wrap("write failed"));
    }
    unsettled.push_back({written, len, image.progressDone() - (held ? held->measure : 0)});
    written += len;
    // Without write-out there is nothing to wait for: a chunk's line follows
    // its write at once. Only the one that ends the image waits, for the flush.
    const bool last = image.size() > 0 && written >= image.size();
    if (auto s = settleTo(behind.active() || last ? kUnsettled : 0); !s) return s;
  }

  if (expected) {
    auto digests = image.digests();
    if (!digests) return std::unexpected(digests.error().wrap("read failed"));
    if (auto ok = checkDigest(*digests, *expected, image.path()); !ok) return ok;
  }
  // The device's own cache too: only after this is the last chunk reported,
  // and only then may a person pull the stick.
  if (auto s = device->sync(); !s) return std::unexpected(s.error().wrap("write failed"));
  if (auto s = settleTo(0); !s) return s;
  if (!held || held->len == 0) return {};

  // The image is proven and the rest of it is on the device: now what makes
  // it bootable, flushed as the rest was, and only then its line.
  if (auto w = device->writeAllAt({held->bytes.get(), held->len}, 0); !w) {
    return std::unexpected(w.error().wrap("write failed"));
  }
  if (auto s = device->sync(); !s) return std::unexpected(s.error().wrap("write failed"));
  return progress.report(image.progressDone());
}

}  // namespace helper
