// Fuzzes our end of the decoder channel: the input is what arrives on the
// control pipe from a child that sends anything, read against a real ring.
// Whatever comes, the reader must do what a small model of its rules, kept
// apart from its code, says the messages come to: which chunks it hands
// out, where and how long, with what count of compressed bytes, and whether
// the data ends or which one-line error stops it. A mistake in the reader's
// checks of size, floor, order or end shows as a difference from the model.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "channel.h"
#include "error.h"

namespace {

// The pipe's bytes, from a memory file: a pipe would hold only so much
// before the writer blocked.
helper::File controlBytes(std::span<const uint8_t> input) {
  const int fd = ::memfd_create("control", MFD_CLOEXEC);
  if (fd < 0) __builtin_trap();
  for (size_t done = 0; done < input.size();) {
    const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    if (n <= 0) __builtin_trap();
    done += static_cast<size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) __builtin_trap();
  return helper::File::adopt(helper::Fd(fd, helper::realSyscalls()), "disk.img.xz");
}

// ---- The model ----

// A frame's head: its type, its payload's length (none of these messages
// has one), and three numbers.
constexpr size_t kRecord = 32;

struct Record {
  uint32_t type, length;
  int64_t a, b, c;
};

struct Piece {
  uint64_t offset;
  uint32_t length;
  int64_t consumed;
};

// What the messages come to.
struct Expected {
  std::vector<Piece> chunks;  // every chunk that checked out, in order
  bool ends = false;          // the end came; else `error` stopped it
  int64_t endConsumed = 0;
  std::string error;          // the reason, after "read <name>: "
  bool fromChild = false;     // a failure the child reported
  bool closedEarly = false;
  bool floor = false;         // the size that came is a floor
  // Chunks handed out: a chunk goes out only once the message after it
  // checked out, so the one before an error never does.
  [[nodiscard]] size_t handedOut() const {
    if (ends || chunks.empty()) return chunks.size();
    return chunks.size() - 1;
  }
};

// The reason a child's failure gives, or nothing for a failure no child of
// ours sends (then the message is malformed).
std::optional<std::string> failureReason(int64_t code, int64_t detail) {
  const auto plain = [detail](const char* text) -> std::optional<std::string> {
    if (detail != 0) return std::nullopt;
    return text;
  };
  switch (code) {
    case helper::kCorrupt: return plain("compressed data is corrupt");
    case helper::kTruncated: return plain("unexpected end of compressed data");
    case helper::kNoMemory: return plain("not enough memory to decompress");
    case helper::kUnsupported: return plain("unsupported compression options");
    case helper::kNotFormat: return plain("not xz data");
    case helper::kReadError:
      if (detail < 1 || detail > 4095) return std::nullopt;
      return helper::describeErrno(static_cast<int>(detail));
    case helper::kFileCount:
      if (detail < 0 || detail == 1) return std::nullopt;
      return "the archive holds " + std::to_string(detail) + " files; one image expected";
    case helper::kInconsistent:
      if (detail == 0) return "the archive's headers disagree on the image's size";
      if (detail == 1) return "the archive's headers are inconsistent";
      return std::nullopt;
    case helper::kNotRegular: {
      const std::array<const char*, 6> kinds{"a symbolic link", "a character device",
                                             "a block device",  "a socket",
                                             "a FIFO",          "a directory by its mode"};
      if (detail < 1 || detail > 6) return std::nullopt;
      return "the archive's file is " + std::string(kinds[static_cast<size_t>(detail - 1)]) +
             ", not a regular file";
    }
    case helper::kTooLarge:
      // A need not counted, or one past the 1024 MiB allowed and under a terabyte.
      if (detail == 0) return "needs more than the 1024 MiB of memory allowed to decode";
      if (detail <= 1024 || detail > (int64_t{1} << 20)) return std::nullopt;
      return "needs " + std::to_string(detail) +
             " MiB of memory to decode, more than the 1024 MiB allowed";
    default: return std::nullopt;
  }
}

Expected model(std::span<const uint8_t> input) {
  Expected e;
  const auto stop = [&e](std::string reason) { e.error = std::move(reason); };
  const std::string malformed = "decompressor sent malformed records";
  const std::string corrupt = "compressed data is corrupt";
  std::optional<int64_t> size;  // once the size came: the size, -1 for none
  int64_t bytes = 0;            // of the chunks so far
  int64_t consumed = 0;         // the last count of compressed bytes
  for (size_t at = 0;; at += kRecord) {
    if (at == input.size()) {
      e.closedEarly = true;
      stop("decompressor stopped before the end of the data");
      return e;
    }
    if (input.size() - at < kRecord) {
      stop(malformed);
      return e;
    }
    Record m{};
    std::memcpy(&m.type, &input[at], 4);
    std::memcpy(&m.length, &input[at + 4], 4);
    std::memcpy(&m.a, &input[at + 8], 8);
    std::memcpy(&m.b, &input[at + 16], 8);
    std::memcpy(&m.c, &input[at + 24], 8);
    if (m.length != 0) {
      // A payload, whole or cut short: no message has one.
      stop(malformed);
      return e;
    }
    if (m.type == 1) {
      // Once, first, with its size and floor; none (-1) is no floor.
      const bool floorFits = m.a == -1 ? m.b == 0 : m.b == 0 || m.b == 1;
      const bool good = !size && m.a >= -1 && floorFits && m.c == 0;
      if (!good) {
        stop(malformed);
        return e;
      }
      size = m.a;
      e.floor = m.b == 1;
    } else if (m.type == 2) {
      // Where, how long, what it took: the next slot of the ring, after a
      // full chunk, counts that never go down.
      const bool previousShort =
          !e.chunks.empty() && e.chunks.back().length != helper::kChunkSize;
      const uint64_t slot = e.chunks.size() % helper::kSlots;
      if (!size || previousShort || m.b <= 0 || m.b > static_cast<int64_t>(helper::kChunkSize) ||
          m.a < 0 || static_cast<uint64_t>(m.a) != slot * helper::kChunkSize || m.c < consumed) {
        stop(malformed);
        return e;
      }
      // An exact size is never passed; a floor may be.
      if (*size >= 0 && !e.floor && bytes + m.b > *size) {
        stop(corrupt);
        return e;
      }
      e.chunks.push_back({static_cast<uint64_t>(m.a), static_cast<uint32_t>(m.b), m.c});
      bytes += m.b;
      consumed = m.c;
    } else if (m.type == 3) {
      if (!size || m.a < consumed || m.b != 0 || m.c != 0) {
        stop(malformed);
        return e;
      }
      // An exact size is met, a floor at least reached.
      if (*size >= 0 && (e.floor ? bytes < *size : bytes != *size)) {
        stop(corrupt);
        return e;
      }
      e.ends = true;
      e.endConsumed = m.a;
      return e;
    } else if (m.type == 4) {
      // Before the size or after it: a code and its detail.
      const auto reason = m.c == 0 ? failureReason(m.a, m.b) : std::nullopt;
      if (!reason) {
        stop(malformed);
        return e;
      }
      e.fromChild = true;
      stop(*reason);
      return e;
    } else {
      stop(malformed);
      return e;
    }
  }
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Expected e = model({data, size});
  auto ring = helper::Ring::create();
  if (!ring) __builtin_trap();
  const char* slots = ring->slots().data();
  helper::ChunkReceiver in(controlBytes({data, size}), std::move(*ring),
                           helper::Compression::Xz);
  for (size_t n = 0;; ++n) {
    auto chunk = in.next();
    if (!chunk) {
      // The error the model foresaw, after as many chunks, in one line.
      check(!e.ends && n == e.handedOut());
      check(chunk.error().message() == "read disk.img.xz: " + e.error);
      check(chunk.error().message().find('\n') == std::string::npos);
      check(in.decoderFailure().has_value() == e.fromChild);
      check(in.closedEarly() == e.closedEarly);
      // It stays.
      auto again = in.next();
      check(!again && again.error().message() == chunk.error().message());
      break;
    }
    if (chunk->data.empty()) {
      check(e.ends && n == e.handedOut() && in.ended());
      check(chunk->consumed == e.endConsumed);
      check(in.sizeIsFloor() == e.floor);
      auto again = in.next();
      check(again && again->data.empty() && again->consumed == e.endConsumed);
      break;
    }
    // The chunk the model accepted, where it said, as long as it said.
    check(n < e.handedOut());
    const Piece& p = e.chunks[n];
    check(chunk->data.data() == slots + p.offset);
    check(chunk->data.size() == p.length && p.length <= helper::kChunkSize);
    check(chunk->consumed == p.consumed);
    check(in.ended() == (e.ends && n + 1 == e.chunks.size()));
    check(in.sizeIsFloor() == e.floor);
    // Reads both ends of it, as the device write would.
    volatile char first = chunk->data.front();
    volatile char last = chunk->data.back();
    (void)first;
    (void)last;
  }
  return 0;
}
