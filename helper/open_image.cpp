#include "open_image.h"

#include <fcntl.h>

#include <new>
#include <optional>

#include "chunk.h"
#include "compression.h"
#include "decoded_image.h"

namespace helper {

namespace {

// A chunk's buffer on a page of its own (see allocateChunk), from operator
// new: memory that cannot be had ends the command through the new handler,
// with the one line every other allocation failure gives.
constexpr std::align_val_t kPage{4096};
struct PageDelete {
  void operator()(char* p) const { ::operator delete(p, kPage); }
};

// The image as it is, byte for byte.
class PlainImage final : public Image {
 public:
  PlainImage(File file, int64_t size)
      : file_(std::move(file)),
        size_(size),
        buf_(static_cast<char*>(::operator new(kChunkSize, kPage))) {}

  // Fills the chunk whole unless the data ends first: short reads from a
  // pipe are joined up.
  Result<std::span<const char>> next() override {
    auto got = file_.readFull({buf_.get(), kChunkSize});
    if (!got) return std::unexpected(got.error());
    delivered_ += static_cast<int64_t>(*got);
    const std::span<const char> data(buf_.get(), *got);
    if (hash_) hash_->update(data);
    return data;
  }
  [[nodiscard]] int64_t size() const override { return size_; }
  [[nodiscard]] int64_t progressDone() const override { return delivered_; }
  [[nodiscard]] int64_t progressTotal() const override { return size_; }
  // A plain image has nothing to prove by itself; a hashed one is read to
  // its end, so that its digest is of all of it.
  Outcome checkRest(const std::function<Outcome()>& keepGoing) override {
    while (hash_) {
      if (auto go = keepGoing(); !go) return go;
      auto chunk = next();
      if (!chunk) return std::unexpected(chunk.error());
      if (chunk->empty()) break;
    }
    return {};
  }
  // The buffer is ours alone, and the data is the file itself.
  void startHashing() override { hash_.emplace(); }
  Result<ImageDigests> digests() override { return ImageDigests{hash_->finish(), false, std::nullopt}; }
  [[nodiscard]] const std::string& path() const override { return file_.path(); }

 private:
  File file_;
  int64_t size_;
  std::unique_ptr<char, PageDelete> buf_;
  int64_t delivered_ = 0;
  std::optional<Sha256> hash_;
};

}  // namespace

Result<std::unique_ptr<Image>> openImage(const std::string& isoPath, const OnBehalf& caller,
                                         Syscalls& sys) {
  auto file = openAs(caller, isoPath, O_RDONLY, sys);
  if (!file) return std::unexpected(file.error().wrap("failed to open iso"));
  auto size = file->size();
  if (!size) return std::unexpected(size.error().wrap("failed to open iso"));
  if (const auto format = compressionByName(isoPath)) {
    auto decoded = openDecoded(std::move(*file), *size, *format, caller);
    if (!decoded) return std::unexpected(decoded.error().wrap("failed to open iso"));
    return std::move(*decoded);
  }
  return std::make_unique<PlainImage>(std::move(*file), *size);
}

}  // namespace helper
