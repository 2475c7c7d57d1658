#include "image_writer.h"

#include <fcntl.h>

#include <deque>

#include "cancel.h"
#include "progress.h"
#include "write_behind.h"

namespace helper {

namespace {

// How many written chunks may wait for the device before the copy waits for
// the oldest. One keeps the device busy while the next chunk is read; more
// only adds to what a cancel leaves behind.
constexpr size_t kUnsettled = 1;

}  // namespace

Outcome burn(Image& image, const Target& target, Syscalls& sys, int progressFd) {
  // O_EXCL asks a block device for exclusive use: the kernel refuses it while
  // a file system on it or on one of its partitions is mounted, or swap, RAID
  // or device-mapper holds it. Other files ignore it.
  auto device = target.open(O_WRONLY | O_EXCL);
  if (!device) return std::unexpected(device.error());

  Progress progress(sys, progressFd, image.progressTotal());
  WriteBehind behind(*device, target.kind() != TargetKind::InMemoryFile);
  struct Chunk {
    int64_t offset;
    int64_t len;
    int64_t done;  // where the image stood once this chunk was read
  };
  std::deque<Chunk> unsettled;  // written, not yet known to be on the device
  // Waits for the oldest chunks until `keep` are left, reporting each one.
  auto settleTo = [&](size_t keep) -> Outcome {
    while (unsettled.size() > keep) {
      const Chunk c = unsettled.front();
      if (auto s = behind.settle(c.offset, c.len); !s) {
        return std::unexpected(s.error().wrap("write failed"));
      }
      unsettled.pop_front();
      if (auto r = progress.report(c.done); !r) return r;
    }
    return {};
  };

  int64_t written = 0;
  for (;;) {
    if (auto go = keepGoing(progressFd); !go) return go;
    auto chunk = image.next();
    // A failing read or write still owes the lines of the chunks before it.
    if (!chunk) {
      if (auto s = settleTo(0); !s) return s;
      return std::unexpected(chunk.error().wrap("read failed"));
    }
    if (chunk->empty()) break;
    if (auto w = device->writeAll(*chunk); !w) {
      if (auto s = settleTo(0); !s) return s;
      return std::unexpected(w.error().wrap("write failed"));
    }
    const auto len = static_cast<int64_t>(chunk->size());
    if (auto s = behind.start(written, len); !s) {
      if (auto earlier = settleTo(0); !earlier) return earlier;
      return std::unexpected(s.error().wrap("write failed"));
    }
    unsettled.push_back({written, len, image.progressDone()});
    written += len;
    // Without write-out there is nothing to wait for: a chunk's line follows
    // its write at once. Only the one that ends the image waits, for the flush.
    const bool last = image.size() > 0 && written >= image.size();
    if (auto s = settleTo(behind.active() || last ? kUnsettled : 0); !s) return s;
  }

  // The device's own cache too: only after this is the last chunk reported,
  // and only then may a person pull the stick.
  if (auto s = device->sync(); !s) return std::unexpected(s.error().wrap("write failed"));
  return settleTo(0);
}

}  // namespace helper
