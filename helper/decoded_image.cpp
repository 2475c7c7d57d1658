#include "decoded_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <thread>

#include "child.h"
#include "chunk.h"
#include "decompress.h"
#include "sandbox.h"

namespace helper {

namespace {

// xz decodes blocks in parallel; past a few threads the device is slower
// than the decoder anyway.
constexpr uint32_t kMostThreads = 8;

// Decoded data the pipe holds ahead of the writer: several chunks, or where
// only the usual limit is allowed, one (/proc/sys/fs/pipe-max-size).
constexpr int kPipeBytes = 8 << 20;
constexpr int kPipeBytesUnprivileged = 1 << 20;

std::string_view describeFailure(int64_t code) {
  switch (code) {
    case kCorrupt: return "compressed data is corrupt";
    case kTruncated: return "unexpected end of compressed data";
    case kNoMemory: return "not enough memory to decompress";
    case kUnsupported: return "unsupported compression options";
    case kNoSandbox: return "decompressor could not give up its rights";
    default: return "";
  }
}

class DecodedImage final : public Image {
 public:
  DecodedImage(File pipe, std::string path, Compression format, int64_t compressedSize,
               ChildProcess decoder, ChunkBuffer buf)
      : pipe_(std::move(pipe)),
        path_(std::move(path)),
        format_(format),
        compressedSize_(compressedSize),
        decoder_(std::move(decoder)),
        buf_(std::move(buf)) {}

  // The first record: the size the image states, which a burn needs before
  // it touches the device, or why the image is refused.
  Outcome start() {
    if (auto first = nextRecord(); !first) return first;
    if (!seenSize_) return std::unexpected(stop("decompressor sent malformed records"));
    return {};
  }

  Result<std::span<const char>> next() override;
  [[nodiscard]] int64_t size() const override { return exact_ ? size_ : 0; }
  [[nodiscard]] int64_t progressDone() const override;
  [[nodiscard]] int64_t progressTotal() const override {
    if (size_ > 0) return size_;
    return std::max<int64_t>(compressedSize_, 0);
  }
  Outcome checkRest(const std::function<Outcome()>& keepGoing) override;
  [[nodiscard]] const std::string& path() const override { return path_; }

 private:
  Outcome nextRecord();
  // Ends the decoder and remembers why the data stops here.
  Error stop(Error why);
  Error stop(std::string_view reason);  // "read <path>: <reason>"
  Error childGone();

  File pipe_;  // from the decoder, named after the image so that errors name it
  std::string path_;
  Compression format_;
  int64_t compressedSize_;  // -1 where unknown (a pipe)
  ChildProcess decoder_;    // killed and reaped before the pipe closes
  ChunkBuffer buf_;

  bool seenSize_ = false;
  bool exact_ = false;   // the stated size is the data's size, not a floor
  int64_t size_ = 0;     // the stated size, 0 if none
  int64_t delivered_ = 0;
  int64_t consumed_ = 0;        // compressed bytes behind the data delivered
  int64_t recordConsumed_ = 0;  // the same for the record being delivered
  uint32_t left_ = 0;           // bytes of that record still in the pipe
  bool ended_ = false;
  std::optional<Error> failed_;  // why the data stopped, told at the next read
};

int64_t DecodedImage::progressDone() const {
  if (ended_) return progressTotal();
  // A floor may be passed; an unstated size is measured in compressed
  // bytes, all of which may be taken long before the data is known to be
  // whole (a truncated file): only the end shows 100.
  if (exact_) return delivered_;
  if (size_ > 0) return std::min(delivered_, size_ - 1);
  if (compressedSize_ <= 0) return 0;
  return std::min(consumed_, compressedSize_ - 1);
}

// A chunk is handed out only if no failure came with it, even one found
// only at its end: the last chunk before a failure would otherwise be
// reported as on the device, maybe as 100, and then the image failed after all.
Result<std::span<const char>> DecodedImage::next() {
  if (failed_) return std::unexpected(*failed_);
  size_t got = 0;
  while (got < kChunkSize && !ended_) {
    if (left_ == 0) {
      if (auto next = nextRecord(); !next) return std::unexpected(next.error());
      continue;
    }
    const size_t want = std::min<size_t>(left_, kChunkSize - got);
    auto n = pipe_.readFull({buf_.get() + got, want});
    if (!n) return std::unexpected(stop(n.error()));
    if (*n < want) return std::unexpected(childGone());
    got += want;
    left_ -= static_cast<uint32_t>(want);
    delivered_ += static_cast<int64_t>(want);
    consumed_ = recordConsumed_;
  }
  // A full chunk whose data is all there: look at what comes next, so that
  // the chunk that ends the data is the one that shows it all done.
  if (got == kChunkSize && left_ == 0 && !ended_) {
    if (auto next = nextRecord(); !next) return std::unexpected(next.error());
  }
  return std::span<const char>(buf_.get(), got);
}

Outcome DecodedImage::checkRest(const std::function<Outcome()>& keepGoing) {
  for (;;) {
    if (auto go = keepGoing(); !go) return go;
    auto chunk = next();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return {};
  }
}

Outcome DecodedImage::nextRecord() {
  Record r{};
  auto n = pipe_.readFull({reinterpret_cast<char*>(&r), sizeof r});
  if (!n) return std::unexpected(stop(n.error()));
  if (*n < sizeof r) return std::unexpected(childGone());
  // The child is trusted less than we are: every field is checked.
  switch (r.type) {
    case Record::Size:
      if (seenSize_ || r.value < -1 || r.detail > 1) break;
      seenSize_ = true;
      exact_ = r.value >= 0 && r.detail == 0;
      size_ = std::max<int64_t>(r.value, 0);
      return {};
    case Record::Data:
      if (!seenSize_ || r.detail == 0 || r.detail > kMaxRecordData || r.value < recordConsumed_ ||
          (compressedSize_ >= 0 && r.value > compressedSize_)) {
        break;
      }
      // A stated size is a promise the data must keep.
      if (exact_ && delivered_ + r.detail > size_) {
        return std::unexpected(stop(describeFailure(kCorrupt)));
      }
      left_ = r.detail;
      recordConsumed_ = r.value;
      return {};
    case Record::End:
      if (!seenSize_ || r.detail != 0 || r.value < recordConsumed_) break;
      if ((exact_ && delivered_ != size_) || delivered_ < size_) {
        return std::unexpected(stop(describeFailure(kCorrupt)));
      }
      if (auto status = decoder_.reap(); !status) {
        return std::unexpected(stop("decompressor " + status.error().message()));
      }
      ended_ = true;
      return {};
    case Record::Failure:
      if (r.value == kReadError && r.detail > 0 && r.detail < 4096) {
        return std::unexpected(stop(describeErrno(static_cast<int>(r.detail))));
      }
      // Refusals come before the size, and name the image, not a read.
      if (!seenSize_ && r.value == kNotFormat && r.detail == 0) {
        return std::unexpected(stop(Error(printable(path_) + ": " + std::string(notThisFormat(format_)))));
      }
      // From a pipe, a second file shows only after the first one's data.
      if (r.value == kFileCount && r.detail != 1) {
        const std::string count =
            "the archive holds " + std::to_string(r.detail) + " files; one image expected";
        if (!seenSize_) return std::unexpected(stop(Error(printable(path_) + ": " + count)));
        return std::unexpected(stop(count));
      }
      if (!describeFailure(r.value).empty() && r.detail == 0) {
        return std::unexpected(stop(describeFailure(r.value)));
      }
      break;
    default:
      break;
  }
  return std::unexpected(stop("decompressor sent malformed records"));
}

Error DecodedImage::stop(Error why) {
  decoder_.killAndReap();
  failed_ = std::move(why);
  return *failed_;
}

Error DecodedImage::stop(std::string_view reason) {
  return stop(Error("read " + printable(path_) + ": " + std::string(reason)));
}

// The pipe ended before the End record: the child died, or was killed.
Error DecodedImage::childGone() {
  auto status = decoder_.reap();
  if (!status) return stop("decompressor " + status.error().message());
  return stop("decompressor stopped before the end of the data");
}

}  // namespace

Result<std::unique_ptr<Image>> openDecoded(File image, Compression format, const OnBehalf& caller) {
  const std::string& path = image.path();
  auto st = image.stat();
  if (!st) return std::unexpected(st.error());
  // A file with offsets is read with pread, and its size measures progress
  // where the data states none; a pipe or a character device is read in
  // order, its size unknown.
  int64_t bytes = -1;
  if (S_ISREG(st->st_mode) || S_ISBLK(st->st_mode)) {
    auto size = image.size();
    if (!size) return std::unexpected(size.error());
    bytes = *size;
  }
  auto buf = allocateChunk();
  if (!buf) return fail("cannot allocate memory");
  auto pipe = makePipe();
  if (!pipe) return std::unexpected(pipe.error().wrap("decompress " + printable(path)));
  // The decoder must keep going while we write a chunk and wait for the
  // device: a pipe of 64 KiB would stop it at once, and decoding and writing
  // would take turns instead of overlapping. Root may go past the usual
  // limit; anyone else gets what the limit allows, and a pipe too small
  // only costs speed.
  if (::fcntl(pipe->read.get(), F_SETPIPE_SZ, kPipeBytes) < 0) {
    (void)::fcntl(pipe->read.get(), F_SETPIPE_SZ, kPipeBytesUnprivileged);
  }
  const DecompressJob job{format, image.fd(), bytes, pipe->write.get(), unprivilegedIdentity(caller),
                          std::clamp(std::thread::hardware_concurrency(), 1U, kMostThreads)};
  auto child = ChildProcess::start([&job] { runDecompressor(job); });
  if (!child) return std::unexpected(child.error().wrap("decompress " + printable(path)));
  // Only the child may hold the write end, or the pipe would never end.
  pipe->write.reset();
  auto decoded = std::make_unique<DecodedImage>(File::adopt(std::move(pipe->read), path), path,
                                                format, bytes, std::move(*child), std::move(buf));
  if (auto ok = decoded->start(); !ok) return std::unexpected(ok.error());
  return decoded;
}

}  // namespace helper
