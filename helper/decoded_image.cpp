#include "decoded_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <thread>

#include "channel.h"
#include "chunk.h"
#include "decompress.h"
#include "sandboxed_child.h"

namespace helper {

namespace {

// xz decodes blocks in parallel; past a few threads the device is slower
// than the decoder anyway.
constexpr uint32_t kMostThreads = 8;

// The most of the file read for one chunk of data: a claim far ahead (an
// archive's reader looks at its directory at the end first) is followed
// this much at a time, so that no chunk waits for a read of the whole file
// from the disk.
constexpr size_t kFileBuffer = 2 * kChunkSize;

// For a checked command: the compressed file as we read it ourselves.
struct Hashing {
  Sha256 file;
  ChunkBuffer fileBuffer = allocateChunk(0, kFileBuffer);
  int64_t fileHashed = 0;
  Hasher hasher;  // gone before what it hashes
};

class DecodedImage final : public Image {
 public:
  DecodedImage(ChunkReceiver channel, File file, int64_t compressedSize, SandboxedChild decoder)
      : channel_(std::move(channel)),
        file_(std::move(file)),
        path_(file_.path()),
        compressedSize_(compressedSize),
        decoder_(std::move(decoder)) {}

  // The first message: the size the image states, which a burn needs before
  // it touches the device, or why the image is refused.
  Outcome start();

  Result<Filled> fill(std::span<char> into, bool all, std::span<const Piece> wanted) override;
  [[nodiscard]] int64_t size() const override { return exact() ? size_ : 0; }
  [[nodiscard]] int64_t progressDone() const override;
  [[nodiscard]] int64_t progressTotal() const override {
    if (size_ > 0) return size_;
    return std::max<int64_t>(compressedSize_, 0);
  }
  [[nodiscard]] bool provesAtEnd() const override { return true; }
  void startHashing() override;
  Result<ImageDigests> digests() override;
  [[nodiscard]] const std::string& path() const override { return path_; }

 private:
  // The file hashed on to `upTo`, or to its end, whichever comes first.
  Outcome hashFileTo(int64_t upTo);
  [[nodiscard]] bool exact() const { return size_ >= 0 && !channel_.sizeIsFloor(); }
  // The next chunk from the channel, counted as delivered.
  Result<std::span<const char>> take();
  // Ends the decoder and words what the channel reported.
  Error stop(const Error& error);

  ChunkReceiver channel_;
  File file_;  // the compressed image, which we read only to hash it
  std::string path_;
  int64_t compressedSize_;  // -1 where unknown (a pipe)
  SandboxedChild decoder_;  // killed and reaped before the channel goes

  int64_t size_ = -1;  // the stated size, -1 if none
  int64_t delivered_ = 0;
  int64_t consumed_ = 0;  // compressed bytes behind the data delivered
  bool ended_ = false;
  std::optional<std::span<const char>> first_;  // taken by start(), not handed out yet
  std::optional<Error> failed_;

  std::optional<Hashing> hashing_;
};

void DecodedImage::startHashing() { hashing_.emplace(); }

Outcome DecodedImage::hashFileTo(int64_t upTo) {
  // A pipe cannot be read by us as well as by the decoder.
  if (compressedSize_ < 0 || !hashing_) return {};
  Hashing& h = *hashing_;
  while (h.fileHashed < upTo) {
    h.hasher.wait();  // the buffer is free again
    const auto want = static_cast<size_t>(std::min<int64_t>(kFileBuffer, upTo - h.fileHashed));
    auto got = file_.readFullAt({h.fileBuffer.get(), want}, h.fileHashed);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    h.hasher.add(h.file, {h.fileBuffer.get(), *got});
    h.fileHashed += static_cast<int64_t>(*got);
  }
  return {};
}

Result<ImageDigests> DecodedImage::digests() {
  if (auto rest = hashFileTo(std::numeric_limits<int64_t>::max()); !rest) {
    return std::unexpected(rest.error());
  }
  ImageDigests out;
  out.decoded = true;
  if (hashing_ && compressedSize_ >= 0) {
    hashing_->hasher.wait();
    out.file = hashing_->file.finish();
  }
  return out;
}

Outcome DecodedImage::start() {
  auto size = channel_.statedSize();
  if (!size) return std::unexpected(stop(size.error()));
  size_ = *size;
  // Nothing may touch the device (a format, a lock wait, a write) before
  // the decoder has shown it can decode: an unsupported method, an
  // encrypted entry or a corrupt first block shows only once it starts.
  // Its first chunk, or its end for empty data, is taken now and handed
  // out by the first fill().
  auto first = take();
  if (!first) return std::unexpected(first.error());
  first_ = *first;
  return {};
}

int64_t DecodedImage::progressDone() const {
  if (ended_) return progressTotal();
  // A floor may be passed; an unstated size is measured in compressed
  // bytes, all of which may be taken long before the data is known to be
  // whole (a truncated file): only the end shows 100.
  if (exact()) return delivered_;
  if (size_ > 0) return std::min(delivered_, size_ - 1);
  if (compressedSize_ <= 0) return 0;
  return std::min(consumed_, compressedSize_ - 1);
}

// The one place a chunk leaves the decoder's ring, which the decoder can
// still write: from here on it is ours. A checked command reads the file
// on as far as the decoder has got, so that its bytes still come from the
// page cache.
Result<Filled> DecodedImage::fill(std::span<char> into, bool all, std::span<const Piece> wanted) {
  (void)all, (void)wanted;  // a decoder cannot skip: what the plan does not hold is dropped by the reader
  const auto held = std::exchange(first_, std::nullopt);
  auto chunk = held ? Result<std::span<const char>>(*held) : take();
  if (!chunk) return std::unexpected(chunk.error());
  if (hashing_) {
    // The decoder's claim only says how far to read: what is hashed is what
    // we read, and the rest is read at the end whatever it claimed.
    hashing_->hasher.wait();
    const int64_t ahead = hashing_->fileHashed + static_cast<int64_t>(kFileBuffer);
    if (auto ok = hashFileTo(std::min(consumed_, ahead)); !ok) {
      failed_ = ok.error();
      return std::unexpected(*failed_);
    }
  }
  std::ranges::copy(*chunk, into.begin());
  return Filled{chunk->size(), true};
}

// The channel hands out a chunk only once the message after it has come,
// so the last chunk before a failure is never reported as on the device.
Result<std::span<const char>> DecodedImage::take() {
  if (failed_) return std::unexpected(*failed_);
  auto chunk = channel_.next();
  if (!chunk) return std::unexpected(stop(chunk.error()));
  delivered_ += static_cast<int64_t>(chunk->data.size());
  consumed_ = std::max(consumed_, chunk->consumed);
  const std::span<const char> data = chunk->data;
  if (channel_.ended() && !ended_) {
    // All the data is in: the decoder must also have ended well.
    if (auto status = decoder_.reap(); !status) {
      failed_ = Error("read " + printable(path_) + ": " + status.error().message());
      return std::unexpected(*failed_);
    }
    ended_ = true;
  }
  return data;
}

Error DecodedImage::stop(const Error& error) {
  // A pipe that closed early: the decoder died or was killed, and how it
  // ended says more than the closed pipe does.
  std::optional<Error> why;
  if (channel_.closedEarly() && decoder_.pid() > 0) {
    if (auto status = decoder_.reap(); !status) {
      why = Error("read " + printable(path_) + ": " + status.error().message());
    }
  }
  decoder_.killAndReap();
  // The image's own faults found before its first chunk is taken are
  // refusals, and name the image, not a read; what the system did to the
  // decoder (a failed read, no memory, no sandbox) stays a read's.
  if (const auto& f = channel_.decoderFailure();
      f && delivered_ == 0 && !first_ && f->code != kReadError && f->code != kNoMemory) {
    why = Error(printable(path_) + ": " + f->reason);
  }
  failed_ = why.value_or(error);
  return *failed_;
}

}  // namespace

Result<std::unique_ptr<Image>> openDecoded(File image, int64_t size, Compression format,
                                           const OnBehalf& caller) {
  const std::string path = image.path();
  auto st = image.stat();
  if (!st) return std::unexpected(st.error());
  // A file with offsets is read with pread, and its size measures progress
  // where the data states none; a pipe or a character device is read in
  // order, its size unknown.
  const int64_t bytes = S_ISREG(st->st_mode) || S_ISBLK(st->st_mode) ? size : -1;
  auto ring = Ring::create();
  if (!ring) return std::unexpected(ring.error().wrap("decompress " + printable(path)));
  Decompressor work({format, image.fd(), bytes, &*ring,
                     std::clamp(std::thread::hardware_concurrency(), 1U, kMostThreads)});
  auto child = SandboxedChild::start(ChildKind::Decoder, unprivilegedIdentity(caller), image.fd(),
                                     work, path);
  if (!child) return std::unexpected(child.error().wrap("decompress " + printable(path)));
  File frames = std::move(child->output());
  auto decoded = std::make_unique<DecodedImage>(
      ChunkReceiver(std::move(frames), std::move(*ring), format), std::move(image), bytes,
      std::move(*child));
  if (auto ok = decoded->start(); !ok) return std::unexpected(ok.error());
  return decoded;
}

}  // namespace helper
