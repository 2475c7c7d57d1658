// One loop for every command that moves an image: chunks come from a source
// (the image, read or decoded, into buffers of ours), the plan says which
// pieces of each chunk matter, and sinks take them in turn: the checks, the
// device writer, the comparer. burn and verify are each one run of it.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "chunk.h"
#include "image.h"
#include "plan.h"
#include "read_back.h"
#include "sink.h"
#include "sys.h"
#include "target.h"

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
  std::array<ChunkBuffer, 2> buffers_{allocateChunk(), allocateChunk()};
  size_t turn_ = 0;
  std::vector<Piece> clipped_;
};

// burn: the plan's bytes of `image` written onto `target`, one
// "PROGRESS:<n>\n" line to `progressFd` once each chunk is on the device,
// the last after the final flush. A checked plan holds the device's first
// chunk as zeros until the image has proven itself (range by range, and
// against its published digest), then writes it last; a failure or a cancel
// leaves it zero. A wrong digest is "wrong image: ..." (checkDigest,
// digest.h). With `readBack`, which opens the image again should a chunk
// differ, the device is read back (read_back.h) before the first chunk is
// written, with "VERIFY:<n>\n" lines, and that chunk last of all; a
// difference, a failure or a cancel leaves it zero.
Outcome burn(Image& image, Plan& plan, const Target& target, Syscalls& sys = realSyscalls(),
             int progressFd = STDOUT_FILENO, const ImageOpener* readBack = nullptr);

// verify: the plan's bytes of `target`, read from the medium, compared with
// `image`; a line after each chunk compared. The first difference is
// "verify failed: <device> differs from <iso> at byte <N>"; a device that is
// too short, "verify failed: <device> ends at byte <N>, before the end of
// <iso>". An image that proves itself only at its end, or one checked
// against a published digest, is read to its end first: its own fault, a
// range that is not the map's, or a wrong digest is told instead.
Outcome verify(Image& image, Plan& plan, const Target& target, Syscalls& sys = realSyscalls(),
               int progressFd = STDOUT_FILENO);

}  // namespace helper
