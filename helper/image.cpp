#include "image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <thread>

#include "decompress.h"

namespace helper {

namespace {

struct Kind {
  std::string_view suffix;
  std::string_view magic;
  Compression format;
};

constexpr std::array<Kind, 4> kKinds{{
    {".xz", {"\xFD" "7zXZ\0", 6}, Compression::Xz},
    {".zst", "\x28\xB5\x2F\xFD", Compression::Zstd},
    {".gz", "\x1F\x8B", Compression::Gzip},
    {".bz2", "BZh", Compression::Bzip2},
}};

// Which format `file` is in, going by its name and then its first bytes.
// Both must agree: an .iso is read as it is whatever it starts with, and so
// is a .gz that holds no gzip data. pread leaves the file offset alone, and
// fails on a pipe (ESPIPE), which is then read as it is.
std::optional<Compression> compressionOf(const File& file) {
  for (const Kind& k : kKinds) {
    if (!file.path().ends_with(k.suffix)) continue;
    std::array<char, 8> head{};
    const ssize_t n = ::pread(file.fd(), head.data(), k.magic.size(), 0);
    if (n != static_cast<ssize_t>(k.magic.size()) ||
        std::string_view(head.data(), k.magic.size()) != k.magic) {
      return std::nullopt;
    }
    return k.format;
  }
  return std::nullopt;
}

// Decoded data the pipe holds ahead of the writer: several chunks, or where
// only the usual limit is allowed, one (/proc/sys/fs/pipe-max-size).
constexpr int kPipeBytes = 8 << 20;
constexpr int kPipeBytesUnprivileged = 1 << 20;

// xz decodes blocks in parallel; past a few threads the device is slower
// than the decoder anyway.
constexpr uint32_t kMostThreads = 8;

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

}  // namespace

Result<Image> openImage(const std::string& isoPath, const OnBehalf& caller, Syscalls& sys) {
  auto file = openAs(caller, isoPath, O_RDONLY, sys);
  if (!file) return std::unexpected(file.error().wrap("failed to open iso"));
  auto size = file->size();
  if (!size) return std::unexpected(size.error().wrap("failed to open iso"));
  const auto format = compressionOf(*file);
  if (!format) return Image(std::move(*file), *size);

  const std::string starting = "failed to open iso: decompress " + printable(isoPath);
  auto pipe = makePipe();
  if (!pipe) return std::unexpected(pipe.error().wrap(starting));
  // The decoder must keep going while we write a chunk and wait for the
  // device: a pipe of 64 KiB would stop it at once, and decoding and writing
  // would take turns instead of overlapping. Root may go past the usual
  // limit; anyone else gets what the limit allows, and a pipe too small
  // only costs speed.
  if (::fcntl(pipe->read.get(), F_SETPIPE_SZ, kPipeBytes) < 0) {
    (void)::fcntl(pipe->read.get(), F_SETPIPE_SZ, kPipeBytesUnprivileged);
  }
  const DecompressJob job{*format, file->fd(), *size, pipe->write.get(),
                          unprivilegedIdentity(caller),
                          std::clamp(std::thread::hardware_concurrency(), 1U, kMostThreads)};
  auto child = ChildProcess::start([&job] { runDecompressor(job); });
  if (!child) return std::unexpected(child.error().wrap(starting));
  // Only the child may hold the write end, or the pipe would never end.
  pipe->write.reset();

  Image image(File::adopt(std::move(pipe->read), isoPath), 0);
  image.decompressor_ = std::move(*child);
  image.compressed_ = true;
  image.compressedSize_ = *size;
  // The first record is the size the image states: a burn needs it before
  // it touches the device.
  if (auto first = image.nextRecord(); !first) {
    return std::unexpected(first.error().wrap("failed to open iso"));
  }
  return image;
}

Result<size_t> Image::read(std::span<char> buf) {
  if (compressed_) return readDecompressed(buf);
  auto got = file_.readFull(buf);
  if (got) delivered_ += static_cast<int64_t>(*got);
  return got;
}

int64_t Image::progressDone() const {
  if (!compressed_ || sizeStated_) return delivered_;
  if (ended_) return compressedSize_;
  // All the compressed bytes may be taken long before the data is known to
  // be whole (a truncated file): only the end shows 100.
  return std::min(consumed_, compressedSize_ - 1);
}

int64_t Image::progressTotal() const {
  if (!compressed_ || sizeStated_) return size_;
  return compressedSize_;
}

// A chunk is handed out only if no failure came with it, even one found
// only at its end: the last chunk before a failure would otherwise be
// reported as on the device, maybe as 100, and then the image failed after all.
Result<size_t> Image::readDecompressed(std::span<char> buf) {
  if (failed_) return std::unexpected(*failed_);
  size_t got = 0;
  while (got < buf.size() && !ended_) {
    if (left_ == 0) {
      if (auto next = nextRecord(); !next) return std::unexpected(next.error());
      continue;
    }
    const size_t want = std::min<size_t>(left_, buf.size() - got);
    auto n = file_.readFull(buf.subspan(got, want));
    if (!n) return std::unexpected(stop(n.error()));
    if (*n < want) return std::unexpected(childGone());
    got += want;
    left_ -= static_cast<uint32_t>(want);
    delivered_ += static_cast<int64_t>(want);
    consumed_ = recordConsumed_;
  }
  // A full buffer whose data is all there: look at what comes next, so that
  // the chunk that ends the data is the one that shows it all done.
  if (got == buf.size() && left_ == 0 && !ended_) {
    if (auto next = nextRecord(); !next) return std::unexpected(next.error());
  }
  return got;
}

Outcome Image::nextRecord() {
  Record r{};
  auto n = file_.readFull({reinterpret_cast<char*>(&r), sizeof r});
  if (!n) return std::unexpected(stop(n.error()));
  if (*n < sizeof r) return std::unexpected(childGone());
  // The child is trusted less than we are: every field is checked.
  switch (r.type) {
    case Record::Size:
      if (seenSize_ || r.value < -1 || r.detail != 0) break;
      seenSize_ = true;
      sizeStated_ = r.value >= 0;
      size_ = sizeStated_ ? r.value : 0;
      return {};
    case Record::Data:
      if (!seenSize_ || r.detail == 0 || r.detail > kMaxRecordData || r.value < recordConsumed_) {
        break;
      }
      // A stated size is a promise the data must keep.
      if (sizeStated_ && delivered_ + r.detail > size_) {
        return std::unexpected(stop(describeFailure(kCorrupt)));
      }
      left_ = r.detail;
      recordConsumed_ = r.value;
      return {};
    case Record::End:
      if (!seenSize_ || r.detail != 0 || r.value < recordConsumed_) break;
      if (sizeStated_ && delivered_ != size_) {
        return std::unexpected(stop(describeFailure(kCorrupt)));
      }
      if (auto status = decompressor_.reap(); !status) {
        return std::unexpected(stop("decompressor " + status.error().message()));
      }
      ended_ = true;
      return {};
    case Record::Failure:
      if (r.value == kReadError && r.detail > 0 && r.detail < 4096) {
        return std::unexpected(stop(describeErrno(static_cast<int>(r.detail))));
      }
      if (!describeFailure(r.value).empty()) {
        return std::unexpected(stop(describeFailure(r.value)));
      }
      break;
    default:
      break;
  }
  return std::unexpected(stop("decompressor sent malformed records"));
}

Error Image::stop(Error why) {
  decompressor_.killAndReap();
  failed_ = std::move(why);
  return *failed_;
}

Error Image::stop(std::string_view reason) {
  return stop(Error("read " + printable(file_.path()) + ": " + std::string(reason)));
}

// The pipe ended before the End record: the child died, or was killed.
Error Image::childGone() {
  auto status = decompressor_.reap();
  if (!status) return stop("decompressor " + status.error().message());
  return stop("decompressor stopped before the end of the data");
}

}  // namespace helper
