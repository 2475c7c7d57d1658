#include "device_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

namespace helper {

namespace {

// How many chunks' worth of written bytes may wait for the device before the
// copy waits for the oldest, the newest chunk aside. One keeps the device
// busy while the next chunk is read; more only adds to what a cancel leaves
// behind.
constexpr size_t kUnsettled = 1;

Error writeFailed(const Error& error) { return error.wrap("write failed"); }

// Zeros over the device's first chunk, made durable before any byte of the
// image is written: whatever ends the burn before the image is proven, a
// cancel, a failure or a SIGKILL, leaves nothing there to boot or mount.
int64_t firstChunkOf(const Target& target, int64_t imageSize) {
  auto len = static_cast<int64_t>(kChunkSize);
  if (target.capacity() > 0) return std::min(len, target.capacity());
  if (imageSize > 0) return std::min(len, imageSize);
  return len;
}

Outcome zeroFirstChunk(File& device, int64_t len) {
  const ChunkBuffer zeros = allocateChunk();
  std::memset(zeros.get(), 0, static_cast<size_t>(len));
  if (auto w = device.writeAllAt({zeros.get(), static_cast<size_t>(len)}, 0); !w) return w;
  return device.sync();
}

}  // namespace

DeviceWriter::DeviceWriter(File device, bool writeOut, Progress& progress)
    : device_(std::make_unique<File>(std::move(device))),
      behind_(*device_, writeOut),
      progress_(&progress) {}

Result<DeviceWriter> DeviceWriter::open(const Target& target, Progress& progress, bool holdFirst,
                                        int64_t imageSize) {
  // O_EXCL asks a block device for exclusive use: the kernel refuses it while
  // a file system on it or on one of its partitions is mounted, or swap, RAID
  // or device-mapper holds it. Other files ignore it.
  auto device = target.open(O_WRONLY | O_EXCL);
  if (!device) return std::unexpected(device.error());
  DeviceWriter writer(std::move(*device), target.kind() != TargetKind::InMemoryFile, progress);
  if (holdFirst) {
    if (auto held = writer.holdFirst(target, imageSize); !held) return std::unexpected(held.error());
  }
  return writer;
}

Outcome DeviceWriter::holdFirst(const Target& target, int64_t imageSize) {
  held_.emplace();
  held_->zeros = firstChunkOf(target, imageSize);
  if (auto z = zeroFirstChunk(*device_, held_->zeros); !z) return std::unexpected(writeFailed(z.error()));
  return {};
}

Outcome DeviceWriter::take(const Moved& chunk) {
  const int64_t offset = chunk.offset;
  const std::span<const char> data = chunk.data;
  const std::span<const Piece> pieces = chunk.pieces;
  const int64_t measure = chunk.measure;
  if (held_ && !held_->taken) {
    std::ranges::copy(data, held_->bytes.get());
    held_->pieces.assign(pieces.begin(), pieces.end());
    held_->taken = true;
    held_->measure = measure;
    return {};
  }
  if (pieces.empty()) return {};
  int64_t bytes = 0;
  for (const Piece& p : pieces) {
    const std::span<const char> piece = data.subspan(p.begin, p.end - p.begin);
    const int64_t at = offset + static_cast<int64_t>(p.begin);
    // A copy from the first byte on goes in order, which a pipe or a
    // character device takes too; anything else says where it goes.
    const bool inOrder = !held_ && at == position_;
    if (auto w = inOrder ? device_->writeAll(piece) : device_->writeAllAt(piece, at); !w) {
      return failWith(writeFailed(w.error()));
    }
    if (inOrder) position_ += static_cast<int64_t>(piece.size());
    bytes += static_cast<int64_t>(piece.size());
  }
  const int64_t from = offset + static_cast<int64_t>(pieces.front().begin);
  const auto span = static_cast<int64_t>(pieces.back().end - pieces.front().begin);
  if (auto s = behind_.start(from, span); !s) return failWith(writeFailed(s.error()));
  unsettled_.push_back({from, span, measure - (held_ ? held_->measure : 0), bytes});
  pending_ += bytes;
  // Without write-out there is nothing to wait for: a chunk's line follows
  // its write at once. Only the one that ends the image waits, for the
  // flush. A chunk of a map may hold a few blocks only: the device is kept
  // as busy as by whole chunks when the wait is for a chunk's worth of
  // bytes, not for each chunk in turn.
  if (!behind_.active() && !chunk.last) return settleTo(0);
  return settleOver(static_cast<int64_t>(kChunkSize * kUnsettled));
}

Outcome DeviceWriter::settleOne() {
  const Unsettled c = unsettled_.front();
  if (auto s = behind_.settle(c.offset, c.len); !s) return std::unexpected(writeFailed(s.error()));
  unsettled_.pop_front();
  pending_ -= c.bytes;
  return progress_->report(c.measure);
}

Outcome DeviceWriter::settleTo(size_t keep) {
  while (unsettled_.size() > keep) {
    if (auto s = settleOne(); !s) return s;
  }
  return {};
}

// Waits for the oldest chunks until less than `bytes` are still on their
// way, the newest chunk aside.
Outcome DeviceWriter::settleOver(int64_t bytes) {
  while (unsettled_.size() > 1 && pending_ - unsettled_.back().bytes >= bytes) {
    if (auto s = settleOne(); !s) return s;
  }
  return {};
}

Outcome DeviceWriter::failWith(const Error& error) {
  if (auto s = settleTo(0); !s) return s;
  return std::unexpected(error);
}

Outcome DeviceWriter::flush() {
  if (auto s = device_->sync(); !s) return std::unexpected(writeFailed(s.error()));
  return settleTo(0);
}

Outcome DeviceWriter::writeHeld(int64_t measure) {
  if (!held_ || !held_->taken) return {};
  for (const Piece& p : held_->pieces) {
    const std::span<const char> piece(held_->bytes.get() + p.begin, p.end - p.begin);
    if (auto w = device_->writeAllAt(piece, static_cast<int64_t>(p.begin)); !w) {
      return std::unexpected(writeFailed(w.error()));
    }
  }
  if (auto s = device_->sync(); !s) return std::unexpected(writeFailed(s.error()));
  return progress_->report(measure);
}

Outcome DeviceWriter::zeroHeld() {
  if (!held_) return {};
  if (auto z = zeroFirstChunk(*device_, held_->zeros); !z) return std::unexpected(writeFailed(z.error()));
  return {};
}

}  // namespace helper
