// What takes the chunks a transfer moves (transfer.h): the checks, the
// device writer, the comparer. Each sees every chunk, in order.
#pragma once

#include <cstdint>
#include <span>

#include "error.h"
#include "plan.h"

namespace helper {

// One chunk on its way through the sinks, in a buffer of ours that stays as
// it is until the next chunk is taken, or, where a sink keeps it (below),
// until the next chunk but one is.
struct Moved {
  int64_t offset = 0;              // where it starts, in the image and on the device
  std::span<const char> data;      // as read; only `pieces` are sure to be the image's
  std::span<const Piece> pieces;   // the plan's, inside `data`
  std::span<const size_t> ranges;  // the map's range of each piece, with a map
  bool whole = false;              // every byte of `data` was read
  int64_t measure = 0;             // where progress stands once the chunk is through
  bool last = false;               // no chunk with pieces follows
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes the chunk; a failure stops the transfer.
  virtual Outcome take(const Moved& chunk) = 0;
  // Whether the sink still reads a chunk's data after its take() has
  // returned, until its next one (the hashing, on a thread of its own): the
  // transfer then fills two buffers in turn. Every other sink is done with
  // a chunk when take() returns, and one buffer, warm in the cache, will do.
  [[nodiscard]] virtual bool keepsChunk() const { return false; }
  // The transfer failed elsewhere: what the sink still owes (the lines of
  // chunks already on the device) comes before `error` is told.
  virtual Outcome failWith(const Error& error) { return std::unexpected(error); }
};

}  // namespace helper
