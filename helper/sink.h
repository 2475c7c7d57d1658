// What takes the chunks a transfer moves (transfer.h): the checks, the
// device writer, the comparer. Each sees every chunk, in order.
#pragma once

#include <cstdint>
#include <span>

#include "error.h"
#include "plan.h"

namespace helper {

// One chunk on its way through the sinks, in a buffer of ours that stays as
// it is until the next chunk but one is taken.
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
  // The transfer failed elsewhere: what the sink still owes (the lines of
  // chunks already on the device) comes before `error` is told.
  virtual Outcome failWith(const Error& error) { return std::unexpected(error); }
};

}  // namespace helper
