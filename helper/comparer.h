// The device as a sink that compares: each chunk's pieces read back from
// the medium itself wherever the kernel lets us, and the first byte that
// differs named.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "chunk.h"
#include "plan.h"
#include "sink.h"
#include "sys.h"
#include "target.h"

namespace helper {

class Comparer final : public Sink {
 public:
  // Opens the device read-only, not exclusively (a block device's disk is
  // held with a shared lock, target.h), and asks for reads that bypass the
  // page cache. `inOrder` (a plan without a map, read from the start): the
  // device is read in order, a whole chunk at a time; else each chunk at
  // its offset. `imagePath` names the image in a verdict. Errors read
  // "failed to open device: ...".
  static Result<Comparer> open(const Target& target, std::string imagePath, bool inOrder);

  // Compares the chunk with the device at the same place: a whole chunk
  // read in order, else its pieces alone, each read at its offset. The first
  // difference is "verify failed: <device> differs from <image> at byte
  // <N>", a device that ends first "verify failed: <device> ends at byte
  // <N>, before the end of <image>"; read errors "read failed: ...".
  Outcome take(const Moved& chunk) override;

  // The read take() makes, alone: the `pieces` of the device's `n` bytes at
  // `offset` read into a buffer of ours, each at its place in the chunk. How
  // far the device holds them: `n`, or where it ends first. Errors "read
  // failed: ...".
  Result<size_t> fetch(int64_t offset, size_t n, std::span<const Piece> pieces);
  // What the last fetch() read, a chunk's worth; it stays until the next.
  [[nodiscard]] std::span<const char> fetched() const { return {theirs_.get(), kChunkSize}; }
  // The verdict take() gives on `chunk` against what the last fetch() of
  // its place read, `held` bytes of it.
  Outcome compareFetched(const Moved& chunk, size_t held);
  // Reads `into` (at an address, `offset` and length that are multiples of
  // align()) from the device at `offset` in one go, bypassing the cache as
  // every read here does: the count read, less where the device ends.
  // Errors "read failed: ...".
  Result<size_t> readAt(std::span<char> into, int64_t offset);
  [[nodiscard]] size_t align() const { return align_; }
  // "verify failed: <device> differs from <image> at byte <N>".
  Outcome differsAt(int64_t byte);

  // Whether the device was found to differ: the failure take() gave is a
  // verdict on the device, not a fault of the run.
  [[nodiscard]] bool differs() const { return differs_; }

 private:
  Comparer(File device, std::string devicePath, std::string imagePath, bool inOrder, bool direct,
           size_t align)
      : device_(std::move(device)), devicePath_(std::move(devicePath)),
        imagePath_(std::move(imagePath)), inOrder_(inOrder), direct_(direct), align_(align),
        theirs_(allocateChunk(align)) {}
  Outcome endsAt(int64_t byte);

  File device_;
  std::string devicePath_;
  std::string imagePath_;
  bool inOrder_;  // whole chunks, one after the other
  bool direct_;   // O_DIRECT: every read goes to the medium
  size_t align_;  // buffer address, offsets and lengths are multiples of this
  ChunkBuffer theirs_;
  bool differs_ = false;
};

}  // namespace helper
