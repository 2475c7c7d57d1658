#include "channel.h"

#include <linux/futex.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>

namespace helper {

namespace {

// Both ends count slots in words that wrap: a slot's place in the ring stays
// the count modulo kSlots across the wrap only for a power of two.
static_assert((kSlots & (kSlots - 1)) == 0 && kSlots >= 3);

constexpr std::string_view kMalformed = "decompressor sent malformed records";
constexpr std::string_view kStoppedEarly = "decompressor stopped before the end of the data";

long futex(uint32_t* word, int op, uint32_t value) {
  return ::syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

size_t ringBytes() { return pageSize() + kSlots * kChunkSize; }

}  // namespace

// ---- The ring ----

Result<Ring> Ring::create() {
  const size_t bytes = ringBytes();
  const int made = ::memfd_create("quilmora-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (made < 0) return fail("ring: " + describeErrno(errno));
  Fd file(made, realSyscalls());
  // Its size sealed before the child ever holds it: no file it could shrink
  // under us to make our reads of it fault.
  if (::ftruncate(file.get(), static_cast<off_t>(bytes)) < 0 ||
      ::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) < 0) {
    return fail("ring: " + describeErrno(errno));
  }
  void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
  if (base == MAP_FAILED) return fail("ring: " + describeErrno(errno));
  return Ring(static_cast<char*>(base), bytes, pageSize(), std::move(file));
}

std::optional<Ring> Ring::attach(int fd) {
  const size_t bytes = ringBytes();
  struct stat st{};
  // Only the memory file we made and sealed: one the child could shrink
  // would be one it could make us fault on, however it came to hold it.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  constexpr int kSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  const bool fits = ::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) == bytes &&
                    seals >= 0 && (seals & kSealed) == kSealed;
  void* base = fits ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  (void)::close(fd);
  if (base == MAP_FAILED) return std::nullopt;
  return Ring(static_cast<char*>(base), bytes, pageSize());
}

Ring::Ring(char* base, size_t bytes, size_t header, Fd file)
    : file_(std::move(file)), base_(base), bytes_(bytes), slots_(base + header) {}

Ring::Ring(Ring&& other) noexcept
    : file_(std::move(other.file_)),
      base_(std::exchange(other.base_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      slots_(std::exchange(other.slots_, nullptr)) {}

Ring& Ring::operator=(Ring&& other) noexcept {
  if (this != &other) {
    if (base_ != nullptr) (void)::munmap(base_, bytes_);
    file_ = std::move(other.file_);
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

void ChunkSender::sendSize(int64_t size, bool floor) {
  sendFrame(pipe_, kSizeFrame, size, floor ? 1 : 0);
}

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
  if (n > kChunkSize - used_) endChild(kChildFailed);
  used_ += n;
  consumed_ = consumed;
  if (used_ == kChunkSize) sendSlot();
}

void ChunkSender::sendSlot() {
  sendFrame(pipe_, kChunkFrame, static_cast<int64_t>((sent_ % kSlots) * kChunkSize),
            static_cast<int64_t>(used_), consumed_);
  ++sent_;
  used_ = 0;
}

void ChunkSender::finish(int64_t consumed) {
  if (used_ > 0) sendSlot();
  sendFrame(pipe_, kEndFrame, consumed);
  endChild(kChildDone);
}

void ChunkSender::fail(Failure code, int64_t detail) {
  if (used_ > 0) sendSlot();
  sendFrame(pipe_, kFailureFrame, code, detail);
  endChild(kChildFailed);
}

// ---- Our end ----

Error ChunkReceiver::stop(std::string_view reason) {
  failed_ = Error("read " + printable(frames_.pipe().path()) + ": " + std::string(reason));
  return *failed_;
}

Outcome ChunkReceiver::receive() {
  auto got = frames_.next();
  if (!got) {
    failed_ = got.error();
    return std::unexpected(*failed_);
  }
  if (*got == FrameReader::Got::Closed) {
    closedEarly_ = true;
    return std::unexpected(stop(kStoppedEarly));
  }
  // Our child's writes of a frame are never split: a part of one is not
  // a child that died while sending. No message has a payload.
  const FrameHead& m = frames_.frame().head;
  if (*got == FrameReader::Got::Torn || m.length != 0) return std::unexpected(stop(kMalformed));

  // Each field is checked against what we know, never taken as it comes.
  switch (m.type) {
    case kSizeFrame:
      if (sizeRead_ || m.a < -1 || m.b < 0 || m.b > (m.a >= 0 ? 1 : 0) || m.c != 0) break;
      sizeRead_ = true;
      size_ = m.a;
      floor_ = m.b == 1;
      return {};
    case kChunkFrame: {
      // Exactly the next slot in the ring's order, within one slot, after a
      // full one.
      const auto length = static_cast<uint64_t>(m.b);
      if (!sizeRead_ || short_ || m.b <= 0 || length > kChunkSize ||
          m.a != static_cast<int64_t>((received_ % kSlots) * kChunkSize) || m.c < consumed_) {
        break;
      }
      // A stated size is a promise the data must keep.
      if (size_ >= 0 && !floor_ && m.b > size_ - bytes_) {
        return std::unexpected(stop(kCorruptReason));
      }
      ahead_ = Chunk{ring_.slots().subspan(static_cast<size_t>(m.a), length), m.c};
      ++received_;
      bytes_ += m.b;
      consumed_ = m.c;
      short_ = length < kChunkSize;
      return {};
    }
    case kEndFrame:
      if (!sizeRead_ || m.a < consumed_ || m.b != 0 || m.c != 0) break;
      if (size_ >= 0 && (floor_ ? bytes_ < size_ : bytes_ != size_)) {
        return std::unexpected(stop(kCorruptReason));
      }
      ended_ = true;
      endConsumed_ = m.a;
      return {};
    case kFailureFrame:
      if (m.c != 0) break;
      if (auto reason = describeFailure(m.a, m.b, format_)) {
        failure_ = DecoderFailure{static_cast<Failure>(m.a), m.b, *reason};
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
