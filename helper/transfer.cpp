/*
 * Moves an image chunk by chunk through a list of sinks, until the data ends, a sink fails or
 * keepGoing() says stop. Each turn fills a buffer, cuts the planned pieces to what was read, and
 * hands the chunk to the sinks in list order; offset, buffer turn and mapped count live in the
 * object.
 */
#include "transfer.h"

#include <algorithm>

#include "cancel.h"

namespace helper {

int64_t Transfer::measure() const {
  return plan_->map() != nullptr ? mapped_ : image_->progressDone();
}

Outcome Transfer::run(std::initializer_list<Sink*> sinks) {
  // Passes the error through the sinks listed after the one that failed, each of which may replace
  // it; null, for a failed read, starts at the first.
  const auto failWith = [&](const Sink* after, const Error& error) -> Outcome {
    Outcome out = std::unexpected(error);
    bool past = after == nullptr;
    for (Sink* s : sinks) {
      if (past) out = s->failWith(out.error());
      if (s == after) past = true;
    }
    return out;
  };
  const BlockMap* map = plan_->map();
  const bool kept = std::ranges::any_of(sinks, [](const Sink* s) { return s->keepsChunk(); });
  // With two buffers in turn, a kept chunk stays intact while the next is read.
  if (kept && !buffers_[1]) buffers_[1] = allocateChunk();
  const size_t turns = kept ? 2 : 1;
  while (!ended_) {
    if (auto go = keepGoing(progressFd_); !go) return go;
    const std::span<const Piece> planned = plan_->piecesOf(offset_);
    const std::span<char> into(buffers_[turn_++ % turns].get(), kChunkSize);
    auto filled = image_->fill(into, plan_->readsAll(), planned);
    if (!filled) return failWith(nullptr, filled.error().wrap("read failed"));
    // The data ends at an empty chunk; with a map, where the map's image
    // ends: a chunk after that, or none before it, is the checks' to tell.
    if (filled->len == 0 && (map == nullptr || offset_ >= plan_->size())) {
      ended_ = true;
      break;
    }
    clipped_.clear();
    // With 3000 bytes read, a piece [0, 4096) becomes [0, 3000) and [4096, 8192) is dropped.
    for (const Piece& p : planned) {
      const size_t end = std::min(p.end, filled->len);
      if (p.begin < end) clipped_.push_back({p.begin, end});
    }
    Moved chunk;
    chunk.offset = offset_;
    chunk.data = {into.data(), filled->len};
    chunk.pieces = clipped_;
    chunk.ranges = plan_->rangesOfPieces();
    chunk.whole = filled->whole;
    // Counted before measure(), which returns this sum when there is a map.
    for (const Piece& p : clipped_) mapped_ += static_cast<int64_t>(p.end - p.begin);
    chunk.measure = measure();
    chunk.last = map != nullptr ? mapped_ >= plan_->mappedBytes()
                                : image_->size() > 0 && offset_ + static_cast<int64_t>(filled->len) >=
                                                            image_->size();
    offset_ += static_cast<int64_t>(kChunkSize);
    for (Sink* s : sinks) {
      if (auto ok = s->take(chunk); !ok) return failWith(s, ok.error());
    }
  }
  return {};
}

}  // namespace helper
