// One loop for every command that moves an image: chunks come from a source
// (the image, read or decoded, into buffers of ours), the plan says which
// pieces of each chunk matter, and sinks take them in turn: the checks, the
// device writer, the comparer. burn and verify (burn_and_verify.h) are each
// one run of it.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "chunk.h"
#include "image.h"
#include "plan.h"
#include "sink.h"

namespace helper {

// The loop itself: moves the image's chunks through sinks until its data
// ends or something fails, and can be run again, with other sinks, from
// where it stopped.
class Transfer {
 public:
  Transfer(Image& image, Plan& plan, int progressFd)
      : image_(&image), plan_(&plan), progressFd_(progressFd) {}

  // Errors: a cancel as checkCancel() gives it, a read of the image as
  // "read failed: ...", or the first sink's failure.
  Outcome run(std::initializer_list<Sink*> sinks);

  // Where progress stands at the end of what has been moved: the image's
  // own measure, or the mapped bytes.
  [[nodiscard]] int64_t measure() const;

 private:
  Image* image_;
  Plan* plan_;
  int progressFd_;
  int64_t offset_ = 0;
  int64_t mapped_ = 0;  // the mapped bytes moved
  bool ended_ = false;
  // The second only where a sink keeps a chunk past its take().
  std::array<ChunkBuffer, 2> buffers_{allocateChunk(), nullptr};
  size_t turn_ = 0;
  std::vector<Piece> clipped_;
};

}  // namespace helper
