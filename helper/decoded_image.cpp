#include "decoded_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <thread>

#include "cancel.h"
#include "channel.h"
#include "chunk.h"
#include "child_args.h"
#include "sandboxed_child.h"

namespace helper {

namespace {

// xz decodes blocks in parallel; past a few threads the device is slower
// than the decoder anyway.
constexpr uint32_t kMostThreads = 8;

// For a checked command, the compressed file's one reader: it reads the
// file from its start to its end once, hashes each piece and only then
// hands it to the decoder through a pipe. The decoder decodes those bytes
// and no others, so the file's digest is the digest of what was decoded,
// whatever the file holds by the time anyone reads it again (its owner may
// rewrite it at any moment). What the decoder does not take, a zip's
// comment after its end record, is read and hashed all the same.
//
// It runs on a thread of its own, beside the copy: the decoder waits for
// it, and we wait for the decoder. The thread blocks every signal, so that
// a cancel reaches the thread that waits on the decoder or the device.
class Feeder {
 public:
  // `pipe`: the write end of the decoder's input. "thread: <reason>" if no
  // thread can be had.
  static Result<std::unique_ptr<Feeder>> start(File& file, Fd pipe);
  Feeder(File& file, Fd pipe) : file_(&file), pipe_(File::adopt(std::move(pipe), file.path())) {}
  // Stops at the next piece; the decoder must be gone, or a write may wait
  // for it forever.
  ~Feeder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  // Once the decoder has ended: the file's digest, all of it read, or why
  // it could not be ("read <path>: <reason>", or the cancel that stopped it).
  Result<Digest> finish();
  // Why reading the file failed, if it did: the decoder then saw its input
  // end early, and this is the reason.
  std::optional<Error> failure();

 private:
  void run();

  File* file_;
  File pipe_;
  Sha256 hash_;
  std::mutex mutex_;
  std::optional<Error> failed_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

Result<std::unique_ptr<Feeder>> Feeder::start(File& file, Fd pipe) {
  // A larger pipe: fewer turns between the two of us. Only advice.
  (void)::fcntl(pipe.get(), F_SETPIPE_SZ, static_cast<int>(kChunkSize));
  auto feeder = std::make_unique<Feeder>(file, std::move(pipe));
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  (void)pthread_sigmask(SIG_SETMASK, &all, &old);
  std::optional<Error> failed;
  try {
    feeder->thread_ = std::thread([f = feeder.get()] { f->run(); });
  } catch (const std::system_error& e) {
    failed = Error("thread: " + describeErrno(e.code().value()));
  }
  (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (failed) return std::unexpected(*failed);
  return feeder;
}

void Feeder::run() {
  const ChunkBuffer buffer = allocateChunk();
  bool taking = true;  // the decoder is still there to take what we read
  for (int64_t at = 0; !stop_;) {
    // A cancel ends the wait for the rest of a file the decoder no longer reads.
    Result<size_t> got = file_->readFullAt({buffer.get(), kChunkSize}, at);
    if (auto go = checkCancel(); !go) got = std::unexpected(go.error());
    if (!got) {
      const std::lock_guard lock(mutex_);
      failed_ = got.error();
      break;
    }
    if (*got == 0) break;
    const std::span<const char> piece(buffer.get(), *got);
    hash_.update(piece);
    at += static_cast<int64_t>(*got);
    // A decoder that has gone (EPIPE) has ended, well or not: its own
    // report says which. The rest is still hashed.
    if (taking) taking = pipe_.writeAll(piece).has_value();
  }
  // The end of the data, for the decoder.
  pipe_ = File::adopt(Fd(), file_->path());
}

Result<Digest> Feeder::finish() {
  if (thread_.joinable()) thread_.join();
  if (auto failed = failure()) return std::unexpected(*failed);
  return hash_.finish();
}

std::optional<Error> Feeder::failure() {
  const std::lock_guard lock(mutex_);
  return failed_;
}

class DecodedImage final : public Image {
 public:
  DecodedImage(ChunkReceiver channel, std::unique_ptr<File> file, int64_t compressedSize,
               std::unique_ptr<Feeder> feeder, SandboxedChild decoder)
      : channel_(std::move(channel)),
        file_(std::move(file)),
        path_(file_->path()),
        compressedSize_(compressedSize),
        feeder_(std::move(feeder)),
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
  // A checked image's file is hashed as the feeder hands it to the decoder.
  void startHashing() override {}
  Result<ImageDigests> digests() override;
  [[nodiscard]] const std::string& path() const override { return path_; }

 private:
  [[nodiscard]] bool exact() const { return size_ >= 0 && !channel_.sizeIsFloor(); }
  // The next chunk from the channel, counted as delivered.
  Result<std::span<const char>> take();
  // Ends the decoder and words what the channel reported.
  Error stop(const Error& error);

  ChunkReceiver channel_;
  std::unique_ptr<File> file_;  // the compressed image, which only the feeder reads
  std::string path_;
  int64_t compressedSize_;  // -1 where unknown (a pipe)
  std::unique_ptr<Feeder> feeder_;  // for a checked command; stopped after the decoder is gone
  SandboxedChild decoder_;          // killed and reaped before the channel goes

  int64_t size_ = -1;  // the stated size, -1 if none
  int64_t delivered_ = 0;
  int64_t consumed_ = 0;  // compressed bytes behind the data delivered
  bool ended_ = false;
  std::optional<std::span<const char>> first_;  // taken by start(), not handed out yet
  std::optional<Error> failed_;
};

Result<ImageDigests> DecodedImage::digests() {
  ImageDigests out;
  out.decoded = true;
  // A pipe cannot be read by us as well as by the decoder: only the decoded
  // data has a digest.
  if (feeder_) {
    auto file = feeder_->finish();
    if (!file) return std::unexpected(file.error());
    out.file = *file;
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
// still write: from here on it is ours.
Result<Filled> DecodedImage::fill(std::span<char> into, bool all, std::span<const Piece> wanted) {
  (void)all, (void)wanted;  // a decoder cannot skip: what the plan does not hold is dropped by the reader
  const auto held = std::exchange(first_, std::nullopt);
  auto chunk = held ? Result<std::span<const char>>(*held) : take();
  if (!chunk) return std::unexpected(chunk.error());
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
  // A file we could not read ended the decoder's input early: the read's
  // failure is the reason, whatever the decoder made of the early end.
  if (feeder_) {
    if (auto failed = feeder_->failure()) why = *failed;
  }
  failed_ = why.value_or(error);
  return *failed_;
}

}  // namespace

Result<std::unique_ptr<Image>> openDecoded(File image, int64_t size, Compression format,
                                           const OnBehalf& caller, bool checked) {
  const std::string path = image.path();
  const auto notStarted = [&path](const Error& why) {
    return std::unexpected(why.wrap("decompress " + printable(path)));
  };
  auto st = image.stat();
  if (!st) return std::unexpected(st.error());
  // A file with offsets is read with pread, and its size measures progress
  // where the data states none; a pipe or a character device is read in
  // order, its size unknown.
  const int64_t bytes = S_ISREG(st->st_mode) || S_ISBLK(st->st_mode) ? size : -1;
  auto ring = Ring::create();
  if (!ring) return notStarted(ring.error());
  // A checked file reaches the decoder through us (Feeder). A pipe has one
  // reader only, the decoder, and only its decoded data is hashed.
  std::optional<Pipe> feed;
  if (checked && bytes >= 0) {
    auto made = makePipe();
    if (!made) return notStarted(made.error());
    feed = std::move(*made);
  }
  const int stream = feed ? feed->read.get() : -1;
  const DecodeArgs job{.format = format,
                       .image = image.fd(),
                       .bytes = bytes,
                       .stream = stream,
                       .ring = ring->fd(),
                       .threads = std::clamp(std::thread::hardware_concurrency(), 1U, kMostThreads)};
  auto child = SandboxedChild::execute(ChildKind::Decoder, unprivilegedIdentity(caller),
                                       {image.fd(), stream, ring->fd()}, toArgs(job), path);
  if (!child) return notStarted(child.error());
  auto file = std::make_unique<File>(std::move(image));
  std::unique_ptr<Feeder> feeder;
  if (feed) {
    // Nor may we hold the read end of its input, or a write to it would
    // wait for a decoder that has gone.
    feed->read.reset();
    auto started = Feeder::start(*file, std::move(feed->write));
    if (!started) return notStarted(started.error());
    feeder = std::move(*started);
  }
  File frames = std::move(child->output());
  auto decoded = std::make_unique<DecodedImage>(
      ChunkReceiver(std::move(frames), std::move(*ring), format), std::move(file), bytes,
      std::move(feeder), std::move(*child));
  if (auto ok = decoded->start(); !ok) return std::unexpected(ok.error());
  return decoded;
}

}  // namespace helper
