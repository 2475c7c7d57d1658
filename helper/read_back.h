// A burn read back in the same pass: a digest of exactly the bytes written,
// chunk by chunk, kept while writing, and the device read back from the
// medium and held to those digests once the rest of it is on the device.
// The image is neither read nor decoded again, unless a chunk differs: then
// it is opened again and read up to that chunk, to name the first byte that
// differs as verify names it.
#pragma once

#include <xxhash.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "chunk.h"
#include "comparer.h"
#include "image.h"
#include "plan.h"
#include "progress.h"
#include "sink.h"

namespace helper {

// Opens the image again, the same way as the first time.
using ImageOpener = std::function<Result<std::unique_ptr<Image>>()>;

// XXH3's 128 bits: a few GB/s a core, where SHA-256 takes a third of a
// second a 512 MiB; a digest against chance, not against an adversary, who
// would have to control the medium, which the read-back is about.
class WrittenDigests final : public Sink {
 public:
  struct Written {
    int64_t offset = 0;
    size_t len = 0;  // the chunk's length
    std::vector<Piece> pieces;
    XXH128_hash_t digest{};
    int64_t bytes = 0;  // the pieces', all told
  };

  WrittenDigests();

  // The chunk's pieces, as they go to the device.
  Outcome take(const Moved& chunk) override;

  [[nodiscard]] const std::vector<Written>& chunks() const { return chunks_; }
  [[nodiscard]] int64_t bytes() const { return bytes_; }

  // The digest of `chunk`'s pieces of `data`.
  XXH128_hash_t digestOf(const char* data, std::span<const Piece> pieces);

 private:
  struct FreeState {
    void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
  };
  std::unique_ptr<XXH3_state_t, FreeState> state_;
  std::vector<Written> chunks_;
  int64_t bytes_ = 0;
};

// The read-back: "VERIFY:<percent>" lines, one a chunk, out of every byte
// written. `plan` is copied as it was before the burn, for an image read
// again. A difference is "verify failed: <device> differs from <iso> at
// byte <N>", a device that ends early "verify failed: <device> ends at byte
// <N>, before the end of <iso>"; a cancel as checkCancel() gives it.
class ReadBack {
 public:
  ReadBack(WrittenDigests& written, Comparer& comparer, Progress& progress, int progressFd,
           Plan plan, ImageOpener reopen)
      : written_(&written), comparer_(&comparer), progress_(&progress),
        progressFd_(progressFd), plan_(std::move(plan)), reopen_(std::move(reopen)) {}

  // Every chunk written but the device's first, in order.
  Outcome rest();
  // The first chunk, once written and flushed.
  Outcome first();

 private:
  Outcome check(const WrittenDigests::Written& chunk);
  // Chunks [from, to), whole and one after the other, in one read.
  Outcome checkRun(size_t from, size_t to);
  Outcome firstDifference(const WrittenDigests::Written& chunk, size_t held);

  WrittenDigests* written_;
  Comparer* comparer_;
  Progress* progress_;
  int progressFd_;
  Plan plan_;
  ImageOpener reopen_;
  int64_t done_ = 0;
  ChunkBuffer run_;  // a few chunks, for checkRun()
};

}  // namespace helper
