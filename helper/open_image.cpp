#include "open_image.h"

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <string>

#include "chunk.h"
#include "compression.h"
#include "decoded_image.h"

namespace helper {

namespace {

// The image as it is, byte for byte.
class PlainImage final : public Image {
 public:
  PlainImage(File file, int64_t size) : file_(std::move(file)), size_(size) {}

  // A file of known size is read at the pieces alone: a block map's image
  // is mostly free space, which need not be read at all. Anything else is
  // read in order, each chunk filled whole unless the data ends first:
  // short reads from a pipe are joined up.
  Result<Filled> fill(std::span<char> into, bool all, std::span<const Piece> wanted) override {
    if (all || size_ <= 0) {
      auto got = file_.readFull(into.first(kChunkSize));
      if (!got) return std::unexpected(got.error());
      delivered_ += static_cast<int64_t>(*got);
      return Filled{*got, true};
    }
    const int64_t len = std::min<int64_t>(kChunkSize, size_ - delivered_);
    if (len <= 0) return Filled{0, false};
    for (const Piece& p : wanted) {
      const size_t end = std::min(p.end, static_cast<size_t>(len));
      if (p.begin >= end) continue;
      const std::span<char> part = into.subspan(p.begin, end - p.begin);
      auto got = file_.readFullAt(part, delivered_ + static_cast<int64_t>(p.begin));
      if (!got) return std::unexpected(got.error());
      if (*got < part.size()) {
        return fail("read " + printable(file_.path()) + ": the file ended at byte " +
                    std::to_string(delivered_ + static_cast<int64_t>(p.begin + *got)) +
                    ", before its size");
      }
    }
    delivered_ += len;
    return Filled{static_cast<size_t>(len), false};
  }
  [[nodiscard]] int64_t size() const override { return size_; }
  [[nodiscard]] int64_t progressDone() const override { return delivered_; }
  [[nodiscard]] int64_t progressTotal() const override { return size_; }
  // A plain image has nothing to prove by itself.
  [[nodiscard]] bool provesAtEnd() const override { return false; }
  // The data is the file itself: its digest is the data's.
  void startHashing() override {}
  Result<ImageDigests> digests() override { return ImageDigests{}; }
  [[nodiscard]] const std::string& path() const override { return file_.path(); }

 private:
  File file_;
  int64_t size_;
  int64_t delivered_ = 0;
};

}  // namespace

Result<std::unique_ptr<Image>> openImage(const std::string& isoPath, const OnBehalf& caller,
                                         Syscalls& sys, bool checked) {
  // Whatever keeps the image from being opened, sized or started is told
  // in these words.
  const auto notOpened = [](const Error& why) {
    return std::unexpected(why.wrap("failed to open iso"));
  };
  auto file = openAs(caller, isoPath, O_RDONLY, sys);
  if (!file) return notOpened(file.error());
  auto size = file->size();
  if (!size) return notOpened(size.error());
  if (const auto format = compressionByName(isoPath)) {
    auto decoded = openDecoded(std::move(*file), *size, *format, caller, checked);
    if (!decoded) return notOpened(decoded.error());
    return std::move(*decoded);
  }
  return std::make_unique<PlainImage>(std::move(*file), *size);
}

}  // namespace helper
