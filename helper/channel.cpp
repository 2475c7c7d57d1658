#include "channel.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <utility>

namespace helper {

namespace {

// The one control message. Both ends are this machine: the fields are in
// its own byte order. A field its type does not use is 0.
struct Message {
  uint32_t type;    // Type below
  uint32_t length;  // Chunk: its bytes, 1 to kChunkSize
  uint64_t offset;  // Chunk: where its slot starts, from the first slot's first byte
  // Size: the stated size, -1 for none. Chunk and End: the compressed bytes
  // consumed to make all the data so far. Failure: its code.
  int64_t value;
  int64_t detail;  // Size: 1 for a floor. Failure: the errno of kReadError, the count of kFileCount
};
enum Type : uint8_t { kSize = 1, kChunk, kEnd, kFailure };

// Small enough that a write of it to a pipe is never split (PIPE_BUF), and
// with no padding whose bytes could differ between two equal messages.
static_assert(sizeof(Message) == 32);
static_assert(offsetof(Message, length) == 4 && offsetof(Message, offset) == 8 &&
              offsetof(Message, value) == 16 && offsetof(Message, detail) == 24);

// Both ends count slots in words that wrap: a slot's place in the ring stays
// the count modulo kSlots across the wrap only for a power of two.
static_assert((kSlots & (kSlots - 1)) == 0 && kSlots >= 3);

constexpr std::string_view kMalformed = "decompressor sent malformed records";
constexpr std::string_view kStoppedEarly = "decompressor stopped before the end of the data";

long futex(uint32_t* word, int op, uint32_t value) {
  return ::syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

}  // namespace

// ---- The ring ----

Result<Ring> Ring::create() {
  const size_t header = pageSize();
  const size_t bytes = header + kSlots * kChunkSize;
  // Shared anonymous memory rather than a file: there is no descriptor to
  // keep from the child or to close, and no file the child could shrink
  // under us to make our reads of it fault.
  void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return fail("ring: " + describeErrno(errno));
  return Ring(static_cast<char*>(base), bytes, header);
}

Ring::Ring(char* base, size_t bytes, size_t header)
    : base_(base), bytes_(bytes), slots_(base + header) {}

Ring::Ring(Ring&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      slots_(std::exchange(other.slots_, nullptr)) {}

Ring& Ring::operator=(Ring&& other) noexcept {
  if (this != &other) {
    if (base_ != nullptr) (void)::munmap(base_, bytes_);
    base_ = std::exchange(other.base_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    slots_ = std::exchange(other.slots_, nullptr);
  }
  return *this;
}

Ring::~Ring() {
  if (base_ != nullptr) (void)::munmap(base_, bytes_);
}

// ---- The child's end ----

std::string encodeMessage(const RawMessage& m) {
  const Message wire{m.type, m.length, m.offset, m.value, m.detail};
  std::string bytes(sizeof wire, '\0');
  std::memcpy(bytes.data(), &wire, sizeof wire);
  return bytes;
}

void ChunkSender::send(uint32_t type, uint32_t length, uint64_t offset, int64_t value,
                       int64_t detail) {
  const Message m{type, length, offset, value, detail};
  const auto* p = reinterpret_cast<const char*>(&m);
  size_t left = sizeof m;
  // No handler of ours runs in the child: no signal cuts a write short with
  // EINTR, and a failed write means we have gone.
  while (left > 0) {
    const ssize_t n = ::write(pipe_, p, left);
    if (n <= 0) ::_exit(1);
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void ChunkSender::sendSize(int64_t size, bool floor) { send(kSize, 0, 0, size, floor ? 1 : 0); }

std::span<uint8_t> ChunkSender::space() {
  if (used_ == 0) {
    // A new slot: the one we gave back longest ago. The word is ours to
    // read here, in the child; we never read it back in the parent.
    std::atomic_ref<uint32_t> released(*ring_->released());
    for (;;) {
      const uint32_t now = released.load(std::memory_order_acquire);
      if (sent_ - now < kSlots) break;
      // Returns at once if the word has moved on since it was read.
      (void)futex(ring_->released(), FUTEX_WAIT, now);
    }
  }
  auto* slot = reinterpret_cast<uint8_t*>(ring_->slots_ + (sent_ % kSlots) * kChunkSize);
  return {slot + used_, kChunkSize - used_};
}

void ChunkSender::produced(size_t n, int64_t consumed) {
  // More than space() offered is a fault of ours in the child; better to
  // stop than to send a chunk that is not what it says.
  if (n > kChunkSize - used_) ::_exit(1);
  used_ += n;
  consumed_ = consumed;
  if (used_ == kChunkSize) sendSlot();
}

void ChunkSender::sendSlot() {
  send(kChunk, static_cast<uint32_t>(used_), (sent_ % kSlots) * kChunkSize, consumed_, 0);
  ++sent_;
  used_ = 0;
}

void ChunkSender::finish(int64_t consumed) {
  if (used_ > 0) sendSlot();
  send(kEnd, 0, 0, consumed, 0);
  ::_exit(0);
}

void ChunkSender::fail(Failure code, int64_t detail) {
  if (used_ > 0) sendSlot();
  send(kFailure, 0, 0, code, detail);
  ::_exit(1);
}

// ---- Our end ----

Error ChunkReceiver::stop(std::string_view reason) {
  failed_ = Error("read " + printable(pipe_.path()) + ": " + std::string(reason));
  return *failed_;
}

Outcome ChunkReceiver::receive() {
  Message m{};
  auto n = pipe_.readFull({reinterpret_cast<char*>(&m), sizeof m});
  if (!n) {
    failed_ = n.error();
    return std::unexpected(*failed_);
  }
  if (*n == 0) {
    closedEarly_ = true;
    return std::unexpected(stop(kStoppedEarly));
  }
  // Our child's writes of a message are never split: a part of one is not
  // a child that died while sending.
  if (*n < sizeof m) return std::unexpected(stop(kMalformed));

  // Each field is checked against what we know, never taken as it comes.
  switch (m.type) {
    case kSize:
      if (sizeRead_ || m.length != 0 || m.offset != 0 || m.value < -1 || m.detail < 0 ||
          m.detail > (m.value >= 0 ? 1 : 0)) {
        break;
      }
      sizeRead_ = true;
      size_ = m.value;
      floor_ = m.detail == 1;
      return {};
    case kChunk: {
      // Exactly the next slot in the ring's order, within one slot, after a
      // full one.
      if (!sizeRead_ || short_ || m.length == 0 || m.length > kChunkSize ||
          m.offset != (received_ % kSlots) * kChunkSize || m.value < consumed_ || m.detail != 0) {
        break;
      }
      // A stated size is a promise the data must keep.
      if (size_ >= 0 && !floor_ && m.length > size_ - bytes_) {
        return std::unexpected(stop(kCorruptReason));
      }
      ahead_ = Chunk{ring_.slots().subspan(m.offset, m.length), m.value};
      ++received_;
      bytes_ += m.length;
      consumed_ = m.value;
      short_ = m.length < kChunkSize;
      return {};
    }
    case kEnd:
      if (!sizeRead_ || m.length != 0 || m.offset != 0 || m.value < consumed_ || m.detail != 0) {
        break;
      }
      if (size_ >= 0 && (floor_ ? bytes_ < size_ : bytes_ != size_)) {
        return std::unexpected(stop(kCorruptReason));
      }
      ended_ = true;
      endConsumed_ = m.value;
      return {};
    case kFailure:
      if (m.length != 0 || m.offset != 0) break;
      if (auto reason = describeFailure(m.value, m.detail, format_)) {
        failure_ = DecoderFailure{static_cast<Failure>(m.value), m.detail, *reason};
        return std::unexpected(stop(*reason));
      }
      break;
    default:
      break;
  }
  return std::unexpected(stop(kMalformed));
}

Result<int64_t> ChunkReceiver::statedSize() {
  if (failed_) return std::unexpected(*failed_);
  if (!sizeRead_) {
    if (auto got = receive(); !got) return std::unexpected(got.error());
    // The first message is the size, or a failure (handled above).
    if (!sizeRead_) return std::unexpected(stop(kMalformed));
  }
  return size_;
}

void ChunkReceiver::release() {
  // Only we write the word, and only from our own count: nothing the child
  // puts there is ever read back here.
  ++released_;
  std::atomic_ref<uint32_t>(*ring_.released()).store(released_, std::memory_order_release);
  (void)futex(ring_.released(), FUTEX_WAKE, INT_MAX);
  holding_ = false;
}

Result<Chunk> ChunkReceiver::next() {
  if (failed_) return std::unexpected(*failed_);
  if (auto size = statedSize(); !size) return std::unexpected(size.error());
  if (holding_) release();
  if (!ahead_ && !ended_) {
    if (auto got = receive(); !got) return std::unexpected(got.error());
  }
  // After the size, a message that checks out is a chunk or the end.
  if (!ahead_) return Chunk{{}, endConsumed_};
  const Chunk chunk = *ahead_;
  ahead_.reset();
  // The message after it decides whether it is handed out at all.
  if (auto got = receive(); !got) return std::unexpected(got.error());
  holding_ = true;
  return chunk;
}

}  // namespace helper
