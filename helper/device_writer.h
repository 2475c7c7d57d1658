// The device as a sink of chunks: each chunk's pieces written at their
// offsets, sent on to the device while the next chunk is read, and reported
// once the device has them (write_behind.h). In a checked burn the device's
// first chunk is zeroed before anything else is written and the image's own
// first chunk is held back, written last, once the image has proven itself.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "chunk.h"
#include "plan.h"
#include "progress.h"
#include "sink.h"
#include "sys.h"
#include "target.h"
#include "write_behind.h"

namespace helper {

// What a checked burn holds back: the image's first chunk, written last.
struct HeldChunk {
  ChunkBuffer bytes = allocateChunk();
  std::vector<Piece> pieces;
  bool taken = false;
  int64_t measure = 0;  // where progress stood after it
  int64_t zeros = 0;    // how much of the device's start was zeroed
};

class DeviceWriter final : public Sink {
 public:
  // Opens the device for writing, exclusively; with `holdFirst`, zeros its
  // first chunk (no more than the device or, for a file, `imageSize` holds)
  // and makes them durable. Errors read "failed to open device: ..." or
  // "write failed: ...".
  static Result<DeviceWriter> open(const Target& target, Progress& progress, bool holdFirst,
                                   int64_t imageSize);

  // What open() does with `holdFirst`, apart: several devices are each
  // opened before any of them is touched.
  Outcome holdFirst(const Target& target, int64_t imageSize);

  // The chunk's pieces are written at their offsets. Errors read "write
  // failed: ...", after the lines of the chunks before it.
  Outcome take(const Moved& chunk) override;

  // A failure elsewhere still owes the lines of the chunks already written.
  Outcome failWith(const Error& error) override;

  // Every chunk written is flushed to the device and reported: only after
  // this may a person pull the stick.
  Outcome flush();

  // Once the image is proven and the rest is on the device: the held-back
  // first chunk's pieces, flushed as the rest was, then its line, `measure`.
  Outcome writeHeld(int64_t measure);

  // The held-back first chunk's place zeroed again and made durable, as
  // open() left it: a burn whose read-back of that chunk failed leaves
  // nothing there to boot or mount.
  Outcome zeroHeld();

  // Whether a first chunk is held back, and what of it.
  [[nodiscard]] bool holds() const { return held_.has_value(); }

 private:
  // Chunks written and not yet known to be on the device, each reported
  // once it is, in order.
  struct Unsettled {
    int64_t offset;
    int64_t len;
    int64_t measure;
    int64_t bytes;
  };
  DeviceWriter(File device, bool writeOut, Progress& progress);
  Outcome settleOne();
  Outcome settleTo(size_t keep);
  Outcome settleOver(int64_t bytes);

  std::unique_ptr<File> device_;  // where WriteBehind points: it must not move
  WriteBehind behind_;
  Progress* progress_;
  std::optional<HeldChunk> held_;
  std::deque<Unsettled> unsettled_;
  int64_t pending_ = 0;   // bytes written and not yet settled
  int64_t position_ = 0;  // where a plain write goes next
};

}  // namespace helper
