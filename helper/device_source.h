// The device as a source of chunks (image.h), for a command that reads a
// drive into an image: read from the medium (O_DIRECT), in order, up to a
// size decided before the first read.
#pragma once

#include <cstdint>
#include <memory>

#include "image.h"
#include "sys.h"
#include "target.h"

namespace helper {

class DeviceSource final : public Image {
 public:
  // `target` opened read-only; its first `size` bytes are the data.
  // "failed to open device: ..." as Target::open says.
  static Result<std::unique_ptr<DeviceSource>> open(const Target& target, int64_t size);

  // The next chunk, whole. A failed read names the first byte that could
  // not be read: "read /dev/sdb: input/output error at byte N"; a device
  // that ends early, "read /dev/sdb: the device ended at byte N".
  Result<Filled> fill(std::span<char> into, bool all, std::span<const Piece> wanted) override;
  [[nodiscard]] int64_t size() const override { return size_; }
  [[nodiscard]] int64_t progressDone() const override { return done_; }
  [[nodiscard]] int64_t progressTotal() const override { return size_; }
  // Nothing to prove: the device's bytes are what they are.
  [[nodiscard]] bool provesAtEnd() const override { return false; }
  void startHashing() override {}
  Result<ImageDigests> digests() override { return ImageDigests{}; }
  [[nodiscard]] const std::string& path() const override { return device_.path(); }

 private:
  DeviceSource(File device, int64_t size, size_t align, bool direct)
      : device_(std::move(device)), size_(size), align_(align), direct_(direct) {}
  // After a failed read of the chunk at `offset`: its blocks read one by
  // one, to name the first that fails.
  Error firstFailure(std::span<char> into, int64_t offset, const Error& failed);

  File device_;
  int64_t size_;
  size_t align_;
  bool direct_;
  int64_t done_ = 0;
};

}  // namespace helper
