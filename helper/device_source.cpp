#include "device_source.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "chunk.h"

namespace helper {

Result<std::unique_ptr<DeviceSource>> DeviceSource::open(const Target& target, int64_t size) {
  auto device = target.open(O_RDONLY);
  if (!device) return std::unexpected(device.error());
  // The medium, not the page cache: what a backup keeps must be what the
  // stick holds, and a whole drive passing through the cache would push
  // out everything else the machine had there.
  const size_t align =
      std::max(pageSize(), target.isBlockDevice() ? device->logicalBlockSize() : 0);
  const bool direct = device->setDirect();
  return std::unique_ptr<DeviceSource>(new DeviceSource(std::move(*device), size, align, direct));
}

Result<Filled> DeviceSource::fill(std::span<char> into, bool, std::span<const Piece>) {
  if (done_ >= size_) return Filled{0, true};
  const auto len = static_cast<size_t>(std::min<int64_t>(kChunkSize, size_ - done_));
  // O_DIRECT reads whole blocks: a last part of one is read whole.
  const size_t want = std::min(kChunkSize, (len + align_ - 1) / align_ * align_);
  auto got = device_.readFullAt(into.first(want), done_, direct_ ? align_ : 0);
  if (!got) return std::unexpected(firstFailure(into, done_, got.error()));
  if (*got < len) {
    return fail("read " + printable(device_.path()) + ": the device ended at byte " +
                std::to_string(done_ + static_cast<int64_t>(*got)));
  }
  done_ += static_cast<int64_t>(len);
  return Filled{len, true};
}

Error DeviceSource::firstFailure(std::span<char> into, int64_t offset, const Error& failed) {
  // A cancel broke the read off: it is no fault of the medium.
  if (failed.code() == EINTR) return failed;
  for (size_t at = 0; at < into.size(); at += align_) {
    const int64_t byte = offset + static_cast<int64_t>(at);
    auto got = device_.readFullAt(into.subspan(at, align_), byte, direct_ ? align_ : 0);
    if (!got && got.error().code() == EINTR) return got.error();
    if (!got) return Error(got.error().message() + " at byte " + std::to_string(byte), got.error().code());
    if (*got < align_) break;
  }
  return Error(failed.message() + " at byte " + std::to_string(offset), failed.code());
}

}  // namespace helper
