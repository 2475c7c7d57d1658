#include "burn_and_verify.h"

#include <optional>

#include "checks.h"
#include "comparer.h"
#include "device_writer.h"
#include "progress.h"
#include "transfer.h"

namespace helper {

namespace {

// A line once a chunk's pieces have been taken by the sinks before it.
class Lines final : public Sink {
 public:
  explicit Lines(Progress& progress) : progress_(&progress) {}
  Outcome take(const Moved& chunk) override {
    if (chunk.pieces.empty()) return {};
    return progress_->report(chunk.measure);
  }

 private:
  Progress* progress_;
};

}  // namespace

Outcome burn(Image& image, Plan& plan, const Target& target, Syscalls& sys, int progressFd,
             const ImageOpener* readBack) {
  Progress progress(sys, progressFd, plan.map() ? plan.mappedBytes() : image.progressTotal());
  // The plan as it stands before the copy, for an image read again.
  const std::optional<Plan> before = readBack != nullptr ? std::optional(plan) : std::nullopt;
  if (plan.expected()) image.startHashing();
  // A read-back proves the device too: until it has, its first chunk stays
  // zero, as for an image that has yet to prove itself.
  auto writer =
      DeviceWriter::open(target, progress, plan.checked() || readBack != nullptr, plan.size());
  if (!writer) return std::unexpected(writer.error());
  std::optional<Comparer> comparer;
  if (readBack != nullptr) {
    auto opened = Comparer::open(target, image.path(), false);
    if (!opened) return std::unexpected(opened.error());
    comparer.emplace(std::move(*opened));
  }
  // The transfer's buffers outlive the checks, whose thread may still be
  // hashing one of them when a failure ends the burn.
  Transfer transfer(image, plan, progressFd);
  Checks checks(plan, image.path());
  WrittenDigests written;
  auto copied = readBack != nullptr ? transfer.run({&checks, &written, &*writer})
                                    : transfer.run({&checks, &*writer});
  if (!copied) return copied;
  if (auto ok = checks.finish(); !ok) return writer->failWith(ok.error());
  if (const std::optional<Digest>& expected = plan.expected()) {
    auto digests = image.digests();
    if (!digests) return std::unexpected(digests.error().wrap("read failed"));
    if (auto ok = proveDigest(*digests, checks.digest(), *expected, image.path()); !ok) return ok;
  }
  if (auto ok = writer->flush(); !ok) return ok;
  // Every range has proven itself and is on the device: now the first
  // chunk, whose gaps stay zero.
  if (readBack == nullptr || !comparer || !before) return writer->writeHeld(transfer.measure());
  // The rest is read back before it, and it is read back last: a device
  // that does not hold what was written is left with nothing to boot.
  Progress verifying(sys, progressFd, written.bytes(), "VERIFY");
  ReadBack back(written, *comparer, verifying, progressFd, *before, *readBack);
  if (auto ok = back.rest(); !ok) return ok;
  auto proven = writer->writeHeld(transfer.measure());
  if (proven) proven = back.first();
  if (!proven) {
    // Whatever the zeroing says, the verdict is the read-back's.
    const Outcome zeroed = writer->zeroHeld();
    (void)zeroed;
  }
  return proven;
}

Outcome verify(Image& image, Plan& plan, const Target& target, Syscalls& sys, int progressFd) {
  auto comparer = Comparer::open(target, image.path(), plan.map() == nullptr);
  if (!comparer) return std::unexpected(comparer.error());
  Progress progress(sys, progressFd, plan.map() ? plan.mappedBytes() : image.progressTotal());
  if (plan.expected()) image.startHashing();
  Transfer transfer(image, plan, progressFd);  // its buffers outlive the checks' thread
  Checks checks(plan, image.path());
  Lines lines(progress);

  // A checked verify proves the image too: one that is not the published
  // one is told as such whatever the device holds, since the device was
  // compared with the wrong bytes.
  const auto imageProven = [&]() -> Outcome {
    const std::optional<Digest>& expected = plan.expected();
    if (!expected) return {};
    auto digests = image.digests();
    if (!digests) return std::unexpected(digests.error().wrap("read failed"));
    return proveDigest(*digests, checks.digest(), *expected, image.path());
  };
  // The checks come first: what the image shows of itself in a chunk (data
  // the map leaves out, a range found wrong) outranks what the device holds.
  auto compared = transfer.run({&checks, &*comparer, &lines});
  if (compared) compared = checks.finish();
  if (compared) return imageProven();
  // A read that failed, or a cancel, is told at once; what remains is a
  // verdict, on the device or on the image.
  if (!comparer->differs() && !checks.refused()) return compared;
  // A range found wrong before a difference outranks it. A difference found
  // in a decoded image may be the image's own fault, shown only by a
  // checksum further on: the rest is read first, and a corrupt image is told
  // as such, not blamed on a healthy device. So is one that is not the
  // published one, and that outranks what a block map says too.
  Error verdict = compared.error();
  if (auto ranges = checks.finish(); !ranges) verdict = ranges.error();
  checks.digestOnly();
  if (image.provesAtEnd() || plan.expected()) {
    if (auto rest = transfer.run({&checks}); !rest) return rest;
  }
  if (auto proven = imageProven(); !proven) return proven;
  return std::unexpected(verdict);
}

}  // namespace helper
