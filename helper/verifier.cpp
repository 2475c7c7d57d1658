#include "verifier.h"

#include <fcntl.h>

#include <algorithm>

#include "cancel.h"
#include "chunk.h"
#include "image.h"
#include "progress.h"

namespace helper {

namespace {

// How the device will be read.
struct DeviceReads {
  bool direct = false;  // O_DIRECT: every read goes to the medium
  size_t align = 0;     // buffer address, offsets and lengths are multiples of this
};

// A read-back that goes through the page cache compares the image with RAM:
// right after a burn the cache holds exactly what was written, whatever the
// stick kept. O_DIRECT reads the medium. Where it is refused, whatever the
// cache holds of the device is dropped first, which is the next best thing:
// from then on, reads come from the medium too.
DeviceReads bypassCache(File& device, bool block) {
  DeviceReads how;
  how.align = std::max(pageSize(), block ? device.logicalBlockSize() : 0);
  how.direct = device.setDirect();
  if (!how.direct) device.dropCache(block);
  return how;
}

}  // namespace

Outcome verify(Image& image, const Target& target, Syscalls& sys, int progressFd,
               const std::optional<Digest>& expected) {
  const std::string& isoPath = image.path();
  const std::string& devicePath = target.path();
  auto device = target.open(O_RDONLY);
  if (!device) return std::unexpected(device.error());
  const DeviceReads how = bypassCache(*device, target.isBlockDevice());
  ChunkBuffer theirs = allocateChunk(how.align);

  Progress progress(sys, progressFd, image.progressTotal());
  if (expected) image.startHashing();
  // A checked verify proves the image too: one that is not the published
  // one is told as such whatever the device holds, since the device was
  // compared with the wrong bytes.
  auto imageProven = [&]() -> Outcome {
    if (!expected) return {};
    auto digests = image.digests();
    if (!digests) return std::unexpected(digests.error().wrap("read failed"));
    return checkDigest(*digests, *expected, isoPath);
  };
  const std::string differs =
      "verify failed: " + printable(devicePath) + " differs from " + printable(isoPath);
  // A difference found in a decoded image may be the image's own fault, shown
  // only by a checksum further on: the rest is read first, and a corrupt
  // image is told as such, not blamed on a healthy device.
  auto unlessImageFails = [&](const std::string& verdict) -> Outcome {
    auto rest = image.checkRest([progressFd] { return keepGoing(progressFd); });
    if (!rest) return std::unexpected(rest.error().wrap("read failed"));
    if (auto proven = imageProven(); !proven) return proven;
    return fail(verdict);
  };
  int64_t offset = 0;
  for (;;) {
    if (auto go = keepGoing(progressFd); !go) return go;
    auto ours = image.next();
    if (!ours) return std::unexpected(ours.error().wrap("read failed"));
    const size_t n = ours->size();
    if (n == 0) break;
    // A last partial block is read whole: O_DIRECT reads whole blocks only.
    const size_t want = std::min(kChunkSize, (n + how.align - 1) / how.align * how.align);
    auto m = device->readFull({theirs.get(), want}, how.direct ? how.align : 0);
    if (!m) return std::unexpected(m.error().wrap("read failed"));

    const size_t common = std::min(n, *m);
    auto [a, b] = std::mismatch(ours->begin(), ours->begin() + static_cast<ptrdiff_t>(common), theirs.get());
    if (a != ours->begin() + static_cast<ptrdiff_t>(common)) {
      return unlessImageFails(differs + " at byte " + std::to_string(offset + (a - ours->begin())));
    }
    if (*m < n) {
      return unlessImageFails("verify failed: " + printable(devicePath) + " ends at byte " +
                              std::to_string(offset + static_cast<int64_t>(*m)) + ", before the end of " +
                              printable(isoPath));
    }
    offset += static_cast<int64_t>(n);
    if (auto r = progress.report(image.progressDone()); !r) return r;
    if (n < kChunkSize) break;  // the image ended inside this chunk
  }
  return imageProven();
}

}  // namespace helper
