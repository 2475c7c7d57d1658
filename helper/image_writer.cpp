#include "image_writer.h"

#include <fcntl.h>

#include <array>
#include <charconv>
#include <memory>

namespace helper {

namespace {

// One line, one write call, no buffering: the reader sees it as soon as the
// chunk is down. Nothing comes of a failed write; a front end that stopped
// listening must not cut the copy short.
void reportProgress(Syscalls& sys, int fd, int64_t written, int64_t totalSize) {
  std::array<char, 32> line{'P', 'R', 'O', 'G', 'R', 'E', 'S', 'S', ':'};
  auto [end, ec] = std::to_chars(line.data() + 9, line.data() + line.size() - 1,
                                 written * 100 / totalSize);
  (void)ec;  // an int64_t always fits in 22 bytes
  *end++ = '\n';
  (void)sys.write(fd, line.data(), static_cast<size_t>(end - line.data()));
}

}  // namespace

Outcome burn(const std::string& isoPath, const std::string& devicePath, Syscalls& sys,
             int progressFd) {
  auto isoFile = File::open(isoPath, O_RDONLY, sys);
  if (!isoFile) return std::unexpected(isoFile.error().wrap("failed to open iso"));

  auto totalSize = isoFile->size();
  if (!totalSize) return std::unexpected(totalSize.error());

  // Declared after the image, so it is closed before it on every way out.
  auto device = File::open(devicePath, O_WRONLY, sys);
  if (!device) return std::unexpected(device.error().wrap("failed to open device"));

  auto buf = std::make_unique_for_overwrite<char[]>(kChunkSize);
  int64_t written = 0;
  for (;;) {
    auto n = isoFile->read({buf.get(), kChunkSize});
    // A read that fails returns no data, so there is nothing to write first.
    if (!n) return std::unexpected(n.error().wrap("read failed"));
    if (*n == 0) break;
    if (auto w = device->writeAll({buf.get(), *n}); !w) {
      return std::unexpected(w.error().wrap("write failed"));
    }
    written += static_cast<int64_t>(*n);
    // A source of unknown size (a pipe, a character device) gives no
    // percentage to report; the copy itself goes on to the end.
    if (*totalSize > 0) reportProgress(sys, progressFd, written, *totalSize);
  }

  // Without this, an error in write-back after close would go unheard and
  // a stick pulled at "100" would be missing its last megabytes.
  if (auto s = device->sync(); !s) return std::unexpected(s.error().wrap("write failed"));
  return {};
}

}  // namespace helper
