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
  PlainImage(File file, int64_t size)
      : file_(std::move(file)),
        size_(size),
        buf_(allocateChunk()) {}

  // Fills the chunk whole unless the data ends first: short reads from a
  // pipe are joined up.
  Result<std::span<const char>> next() override {
    // The buffer is read again only once the chunk before is hashed.
    if (hashing_) hashing_->hasher.wait();
    auto got = file_.readFull({buf_.get(), kChunkSize});
    if (!got) return std::unexpected(got.error());
    delivered_ += static_cast<int64_t>(*got);
    const std::span<const char> data(buf_.get(), *got);
    if (hashing_) hashing_->hasher.add(hashing_->hash, data);
    return data;
  }
  // A file of known size is read at the pieces alone: a block map's image
  // is mostly free space, which need not be read at all.
  Result<std::span<const char>> nextOnly(std::span<const Piece> wanted) override {
    if (hashing_ || size_ <= 0) return next();
    const int64_t len = std::min<int64_t>(kChunkSize, size_ - delivered_);
    if (len <= 0) return std::span<const char>();
    for (const Piece& p : wanted) {
      const size_t end = std::min(p.end, static_cast<size_t>(len));
      if (p.begin >= end) continue;
      const std::span<char> into(buf_.get() + p.begin, end - p.begin);
      auto got = file_.readFullAt(into, delivered_ + static_cast<int64_t>(p.begin));
      if (!got) return std::unexpected(got.error());
      if (*got < into.size()) {
        return fail("read " + printable(file_.path()) + ": the file ended at byte " +
                    std::to_string(delivered_ + static_cast<int64_t>(p.begin + *got)) +
                    ", before its size");
      }
    }
    delivered_ += len;
    return std::span<const char>(buf_.get(), static_cast<size_t>(len));
  }
  [[nodiscard]] bool readsWhole() const override { return hashing_ || size_ <= 0; }
  [[nodiscard]] int64_t size() const override { return size_; }
  [[nodiscard]] int64_t progressDone() const override { return delivered_; }
  [[nodiscard]] int64_t progressTotal() const override { return size_; }
  // A plain image has nothing to prove by itself; a hashed one is read to
  // its end, so that its digest is of all of it.
  Outcome checkRest(const std::function<Outcome()>& keepGoing) override {
    while (hashing_) {
      if (auto go = keepGoing(); !go) return go;
      auto chunk = next();
      if (!chunk) return std::unexpected(chunk.error());
      if (chunk->empty()) break;
    }
    return {};
  }
  // The buffer is ours alone, and the data is the file itself.
  void startHashing() override { hashing_.emplace(); }
  Result<ImageDigests> digests() override {
    ImageDigests out;
    if (hashing_) {
      hashing_->hasher.wait();
      out.data = hashing_->hash.finish();
    }
    return out;
  }
  [[nodiscard]] const std::string& path() const override { return file_.path(); }

 private:
  File file_;
  int64_t size_;
  ChunkBuffer buf_;
  int64_t delivered_ = 0;
  struct Hashing {
    Sha256 hash;
    Hasher hasher;  // gone before what it hashes
  };
  std::optional<Hashing> hashing_;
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
