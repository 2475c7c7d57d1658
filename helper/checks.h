// What the data must prove as it goes by: each of a block map's ranges its
// checksum, the whole its published SHA-256, and its length the map's image
// size. The hashing runs on a thread of its own (Hasher, digest.h) while the
// next chunk is read and written or compared, so a checked command takes
// about as long as the slower of the two, not their sum; a range's verdict
// comes one chunk late, from the next take() or from finish().
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "digest.h"
#include "error.h"
#include "plan.h"
#include "sink.h"

namespace helper {

class Checks final : public Sink {
 public:
  // `imagePath` names the image in a verdict.
  Checks(const Plan& plan, std::string imagePath)
      : plan_(&plan), path_(std::move(imagePath)) {
    if (plan.expected()) sha_.emplace();
  }

  // Whether there is anything to check at all.
  [[nodiscard]] bool active() const { return plan_->map() != nullptr || sha_.has_value(); }

  // The chunk, as read (empty at the end of the data). It stays as it is until the next take() or finish() has
  // returned (two buffers in turn will do). It fails where the data is not
  // the map's image: a chunk shorter or longer than the map's image size
  // leaves it ("wrong image: <image>: its data ends at byte <N>, the block
  // map's image at byte <M>", "... its data goes on past byte <M>, where the
  // block map's image ends"), or a range that ended in an earlier chunk has
  // another checksum than the map's ("wrong image: <image>: blocks <A>-<B>
  // differ from the block map"). A chunk read whole must hold zeros where
  // the map has no range ("wrong image: <image>: block <N> holds data the
  // block map leaves out").
  Outcome take(const Moved& chunk) override;
  [[nodiscard]] bool keepsChunk() const override { return active(); }

  // From here on only the digest is taken: a verdict about the device has
  // been reached, and the ranges after it are not asked about.
  void digestOnly() { rangesDone_ = true; }

  // Whether take() or finish() has found the data not to be the map's image.
  [[nodiscard]] bool refused() const { return refused_; }

  // Waits for the hashing of every chunk taken; the ranges' verdict.
  Outcome finish();

  // Once finish() has returned: the digest of all the data taken.
  Digest digest();

 private:
  // What the chunk shows of the data before it is hashed: a range of an
  // earlier chunk found wrong, a length that is not the map's image's, or
  // data where the map says there is none.
  [[nodiscard]] std::optional<Error> verdictOn(const Moved& moved) const;
  Outcome refuse(const Error& error);

  const Plan* plan_;
  std::string path_;
  bool rangesDone_ = false;
  bool refused_ = false;
  // The hashing thread's alone between a take() and the next wait:
  std::optional<Sha256> sha_;
  std::optional<Hash> range_;    // of the range under way
  size_t hashing_ = 0;           // which range that is
  std::optional<Error> failed_;  // the first range whose checksum differs
  Hasher hasher_;                // gone before what it hashes
};

// Whether the published digest is the image's, from what the image knows
// of itself (`fromImage`, a compressed file's own digest) and the digest of
// its data as read (`data`): checkDigest (digest.h) on both.
Outcome proveDigest(ImageDigests fromImage, const Digest& data, const Digest& expected,
                    const std::string& path);

}  // namespace helper
