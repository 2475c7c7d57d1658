#include "read_back.h"

#include <new>
#include <optional>

#include "cancel.h"
#include "transfer.h"

namespace helper {

WrittenDigests::WrittenDigests() : state_(XXH3_createState()) {
  // Memory that cannot be had ends the command as operator new's would.
  if (!state_) {
    if (auto handler = std::get_new_handler()) handler();
    throw std::bad_alloc();
  }
}

XXH128_hash_t WrittenDigests::digestOf(const char* data, std::span<const Piece> pieces) {
  XXH3_state_t* s = state_.get();
  (void)XXH3_128bits_reset(s);
  for (const Piece& p : pieces) (void)XXH3_128bits_update(s, data + p.begin, p.end - p.begin);
  return XXH3_128bits_digest(s);
}

Outcome WrittenDigests::take(const Moved& chunk) {
  if (chunk.pieces.empty()) return {};
  Written w;
  w.offset = chunk.offset;
  w.len = chunk.data.size();
  w.pieces.assign(chunk.pieces.begin(), chunk.pieces.end());
  w.digest = digestOf(chunk.data.data(), chunk.pieces);
  for (const Piece& p : chunk.pieces) w.bytes += static_cast<int64_t>(p.end - p.begin);
  bytes_ += w.bytes;
  chunks_.push_back(std::move(w));
  return {};
}

namespace {

// How many whole chunks one read of the device takes. A read of the medium
// waits for the medium: on a loop device over a disk, 4 MiB reads go about
// twice as fast as 1 MiB ones (dd iflag=direct), while a cancel still gets
// its answer after a fraction of a second on a slow stick.
constexpr size_t kRunChunks = 4;

bool isWhole(const WrittenDigests::Written& c) {
  return c.pieces.size() == 1 && c.pieces.front().begin == 0 && c.pieces.front().end == c.len;
}

}  // namespace

Outcome ReadBack::rest() {
  const auto& chunks = written_->chunks();
  size_t i = 0;
  while (i < chunks.size()) {
    if (chunks[i].offset == 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < chunks.size() && j - i < kRunChunks && isWhole(chunks[j]) &&
           chunks[j].offset == chunks[i].offset + static_cast<int64_t>((j - i) * kChunkSize)) {
      ++j;
    }
    if (j - i < 2) {
      if (auto ok = check(chunks[i]); !ok) return ok;
      ++i;
      continue;
    }
    if (auto ok = checkRun(i, j); !ok) return ok;
    i = j;
  }
  return {};
}

Outcome ReadBack::checkRun(size_t from, size_t to) {
  if (auto go = keepGoing(progressFd_); !go) return go;
  const auto& chunks = written_->chunks();
  const size_t align = comparer_->align();
  if (!run_) run_ = allocateChunk(align, kRunChunks * kChunkSize);
  const size_t len = (to - from - 1) * kChunkSize + chunks[to - 1].len;
  const size_t want = (len + align - 1) / align * align;
  auto got = comparer_->readAt({run_.get(), want}, chunks[from].offset);
  if (!got) return std::unexpected(got.error());
  if (auto go = keepGoing(progressFd_); !go) return go;
  for (size_t k = from; k < to; ++k) {
    const auto& chunk = chunks[k];
    const size_t at = (k - from) * kChunkSize;
    // One that the read did not bring whole, or that differs, is read again
    // alone, which tells where.
    if (*got < at + chunk.len ||
        !XXH128_isEqual(written_->digestOf(run_.get() + at, chunk.pieces), chunk.digest)) {
      if (auto ok = check(chunk); !ok) return ok;
      continue;
    }
    done_ += chunk.bytes;
    if (auto ok = progress_->report(done_); !ok) return ok;
  }
  return {};
}

Outcome ReadBack::first() {
  const auto& chunks = written_->chunks();
  if (chunks.empty() || chunks.front().offset != 0) return {};
  return check(chunks.front());
}

Outcome ReadBack::check(const WrittenDigests::Written& chunk) {
  if (auto go = keepGoing(progressFd_); !go) return go;
  auto held = comparer_->fetch(chunk.offset, chunk.len, chunk.pieces);
  if (!held) return std::unexpected(held.error());
  // A cancel that came during the read is not outweighed by its verdict:
  // the first chunk is not written, or is zeroed again.
  if (auto go = keepGoing(progressFd_); !go) return go;
  if (*held < chunk.len ||
      !XXH128_isEqual(written_->digestOf(comparer_->fetched().data(), chunk.pieces),
                      chunk.digest)) {
    return firstDifference(chunk, *held);
  }
  done_ += chunk.bytes;
  return progress_->report(done_);
}

namespace {

// Passes the chunks of an image read again until the one at `offset`, takes
// the comparer's verdict on it, and stops the run there.
class Until final : public Sink {
 public:
  Until(int64_t offset, Comparer& comparer, size_t held)
      : offset_(offset), comparer_(&comparer), held_(held) {}
  Outcome take(const Moved& chunk) override {
    if (chunk.offset < offset_) return {};
    verdict_ = comparer_->compareFetched(chunk, held_);
    // Nothing after it is needed: the run is stopped with a failure that is
    // never told, the verdict being kept here.
    return std::unexpected(Error(std::string()));
  }
  [[nodiscard]] const std::optional<Outcome>& verdict() const { return verdict_; }

 private:
  int64_t offset_;
  Comparer* comparer_;
  size_t held_;
  std::optional<Outcome> verdict_;
};

}  // namespace

// The digests say only which chunk differs: the image is opened again and
// read up to it to say which byte.
Outcome ReadBack::firstDifference(const WrittenDigests::Written& chunk, size_t held) {
  auto image = reopen_();
  if (!image) return std::unexpected(image.error());
  Until until(chunk.offset, *comparer_, held);
  Transfer again(**image, plan_, progressFd_);
  auto ran = again.run({&until});
  const auto verdict = until.verdict();
  if (!verdict && !ran) return ran;
  if (verdict && !*verdict) return *verdict;
  // The image read again ended before the chunk (a pipe gives other data
  // the second time), or holds there what the device holds, not what was
  // written the first time: the image changed under us. Either way the
  // device does not hold what was written, and the chunk is named from its
  // first byte.
  return comparer_->differsAt(chunk.offset + static_cast<int64_t>(chunk.pieces.front().begin));
}

}  // namespace helper
