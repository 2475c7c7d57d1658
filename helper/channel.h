// The channel from the decoder child to us: how the decoded data crosses from
// a process with no rights of ours to the one that writes it as root.
//
// The data never goes through a pipe. Before the fork we map a ring of slots
// shared with the child; the child decodes straight into the slot it is
// filling and, once the slot is full, says so on a pipe in a small control
// message: where the chunk starts, its length, and how much compressed input
// it took. We write the chunk to the device straight from the ring and give
// the slot back when we take the next one.
//
// The child may have been taken over by a crafted image, so it is trusted
// with nothing but the bytes of the data. Every message is checked against
// the order of what came before; we keep our own copy of every index and
// read nothing from the shared memory but chunk data. Whatever the child
// does to the ring can change those bytes, never where we read or write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "chunk.h"
#include "compression.h"
#include "decoder_failure.h"
#include "sandboxed_child.h"
#include "sys.h"

namespace helper {

// Slots in the ring, each of one chunk. We hold two at a time: the chunk
// being written to the device and the one after it, read ahead so that a
// failure found at a chunk's end stops that chunk from being written (see
// ChunkReceiver::next). With two the decoder would stop for every device
// write; a third lets it work while the device does, and the rest let it
// keep going through the device's slow moments and through the bursts in
// which multi-threaded xz hands over a block's worth at once. Eight: 8 MiB
// and a page, whatever the image's size, a small price beside what the
// decoders themselves take.
inline constexpr size_t kSlots = 8;

// The shared memory: a header page, then kSlots slots of kChunkSize, each
// starting on a page (O_DIRECT writes take a slot as it is). The header
// holds one word, the count of slots we have given back, that only we
// write. Made before the fork in a memory file whose size is sealed, so
// that the child, which maps it again after it executes the decoder, cannot
// shrink it under us to make our reads of it fault; the child maps it
// before its filter, so that needs no call to reach it. Unmapped when dropped.
class Ring {
 public:
  // "ring: <reason>" when the memory cannot be had.
  static Result<Ring> create();
  // In the child: the ring `fd` (our memory file, handed over across the
  // exec) mapped; the descriptor is closed. Nothing when it is not one
  // of the ring's size.
  static std::optional<Ring> attach(int fd);

  // The memory file, for the child to map: ours, close-on-exec.
  [[nodiscard]] int fd() const { return file_.get(); }

  Ring(Ring&& other) noexcept;
  Ring& operator=(Ring&& other) noexcept;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring();

  // The slots, one after the other: kSlots * kChunkSize bytes.
  [[nodiscard]] std::span<char> slots() const { return {slots_, kSlots * kChunkSize}; }

 private:
  friend class ChunkSender;
  friend class ChunkReceiver;
  Ring(char* base, size_t bytes, size_t header, Fd file = {});
  [[nodiscard]] uint32_t* released() const { return reinterpret_cast<uint32_t*>(base_); }

  Fd file_;
  char* base_ = nullptr;
  size_t bytes_ = 0;
  char* slots_ = nullptr;
};

// The child's end: fills the ring's slots in order and reports each one on
// the pipe, a frame each (sandboxed_child.h). It makes no call but write (on
// the pipe) and futex, both of which the decoder's filter allows. A write
// that fails means we have gone: with nobody left to tell, the child just ends.
class ChunkSender {
 public:
  ChunkSender(const Ring& ring, int pipe) : ring_(&ring), pipe_(pipe) {}

  // The size the image states, -1 if it states none; with `floor`, the
  // least it will be (what a pipe shows of its first frame: more may
  // follow). The first message, unless the child fails first.
  void sendSize(int64_t size, bool floor = false);
  // The unused rest of the slot being filled, never empty: waits until a
  // slot is free when all are in use.
  std::span<uint8_t> space();
  // The first `n` bytes of space() now hold data, and `consumed` compressed
  // bytes made all the data so far. A full slot goes out as a chunk.
  void produced(size_t n, int64_t consumed);
  // The data has ended: sends the last slot, full or not, then the end,
  // with the compressed bytes consumed in all, and ends the process.
  [[noreturn]] void finish(int64_t consumed);
  // Sends the slot being filled, if it holds anything, then the failure,
  // and ends the process. The chunk just before a failure is never written
  // (ChunkReceiver::next), so the full ones before it still are.
  [[noreturn]] void fail(Failure code, int64_t detail = 0);

 private:
  void sendSlot();

  const Ring* ring_;
  int pipe_;
  uint32_t sent_ = 0;  // slots sent so far, counted like the header's word
  size_t used_ = 0;    // bytes in the slot being filled
  int64_t consumed_ = 0;
};

// One piece of the data, handed out by ChunkReceiver::next().
struct Chunk {
  // Bytes in the ring, valid until the next call to next(). Empty once the
  // data has ended.
  std::span<const char> data;
  // The compressed bytes it took to make the data up to this chunk's end
  // (at the end: all the compressed bytes the decoder took).
  int64_t consumed = 0;
};

// What a child's failure message said, once it checked out.
struct DecoderFailure {
  Failure code;
  int64_t detail;      // the errno of kReadError, the count of kFileCount; else 0
  std::string reason;  // as the error words it, after "read <name>: "
};

// Our end: reads the control messages, the child's frames, from the pipe,
// checks each field against the ring and against what came before, and
// hands out the chunks.
// It does not own the child: whoever does reaps it, and kills it once an
// error comes. Errors read "read <name>: <reason>", where <name> is the
// pipe's (name it after the image), and stay: every later call returns the
// same one.
class ChunkReceiver {
 public:
  // `format`: the one the image's name promised, which a refusal of its
  // content names ("not xz data").
  ChunkReceiver(File pipe, Ring ring, Compression format)
      : frames_(std::move(pipe)), ring_(std::move(ring)), format_(format) {}

  // The size the image states, -1 if none: the first message. Read by
  // next() if it was not asked for before.
  Result<int64_t> statedSize();

  // The next chunk, the previous one's slot given back to the child first.
  // A chunk is handed out only once the message after it has come and
  // checked out, so that the last chunk before a failure is never written
  // (a failure is often found only at a chunk's end, by a check over it).
  Result<Chunk> next();

  // Whether the stated size is only the least the data will be.
  [[nodiscard]] bool sizeIsFloor() const { return floor_; }

  // The end has come: the chunk last handed out holds the last of the data.
  [[nodiscard]] bool ended() const { return ended_; }

  // After an error: the pipe closed before the end. The child died or was
  // killed, and its exit status tells more than "decompressor stopped
  // before the end of the data" does.
  [[nodiscard]] bool closedEarly() const { return closedEarly_; }

  // After an error: the child's own failure, where that is what it was, for
  // wording that needs what only the caller knows (kNotFormat: which
  // format; both it and kFileCount come before the stated size, to refuse
  // the image before the device is touched).
  [[nodiscard]] const std::optional<DecoderFailure>& decoderFailure() const { return failure_; }

 private:
  // Reads the next message and checks it: a chunk goes to ahead_, the end
  // to ended_, the size to size_.
  Outcome receive();
  Error stop(std::string_view reason);
  void release();

  FrameReader frames_;
  Ring ring_;
  Compression format_;

  bool sizeRead_ = false;
  int64_t size_ = -1;
  bool floor_ = false;
  // Our copy of every index: none of it is read back from the ring.
  uint64_t received_ = 0;        // chunks that came, the one read ahead included
  int64_t bytes_ = 0;            // their bytes
  int64_t consumed_ = 0;         // the last consumed count that came
  bool short_ = false;           // a chunk short of a slot came: the end must follow
  bool holding_ = false;         // a chunk is handed out, its slot not given back
  uint32_t released_ = 0;        // slots given back, as written to the header
  std::optional<Chunk> ahead_;   // the chunk read ahead, not handed out yet
  bool ended_ = false;
  int64_t endConsumed_ = 0;
  bool closedEarly_ = false;
  std::optional<DecoderFailure> failure_;
  std::optional<Error> failed_;
};

// The control messages' frame types, for tests and the fuzz target, which
// play a child that sends anything (encodeFrame). The fields:
//   kSizeFrame     a: the stated size, -1 for none; b: 1 for a floor
//   kChunkFrame    a: where its slot starts, from the first slot's first
//                  byte; b: its bytes, 1 to kChunkSize; c: the compressed
//                  bytes consumed to make all the data so far
//   kEndFrame      a: the compressed bytes consumed in all
//   kFailureFrame  a: its code (Failure); b: the errno of kReadError, the
//                  count of kFileCount, ...
// No payload, and 0 in every field a type does not use.
enum ChannelFrame : uint8_t { kSizeFrame = 1, kChunkFrame, kEndFrame, kFailureFrame };

}  // namespace helper
