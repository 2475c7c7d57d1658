#include "backup.h"

#include <fcntl.h>

#include <memory>
#include <utility>

#include "chunk.h"
#include "device_source.h"
#include "digest.h"
#include "encoded_file.h"
#include "flusher.h"
#include "holders.h"
#include "new_file.h"
#include "plan.h"
#include "progress.h"
#include "sink.h"
#include "transfer.h"

namespace helper {

namespace {

// The SHA-256 of the bytes read, on a thread of its own beside the writing.
class DigestSink final : public Sink {
 public:
  Outcome take(const Moved& chunk) override {
    // The transfer fills the buffer of the chunk before this one next: its
    // hashing must be over first.
    hasher_.wait();
    hasher_.add(sha_, chunk.data);
    return {};
  }
  [[nodiscard]] bool keepsChunk() const override { return true; }
  Digest finish() {
    hasher_.wait();
    return sha_.finish();
  }

 private:
  Sha256 sha_;
  Hasher hasher_;
};

// The image, a progress line once a chunk is in it: the raw bytes written
// to the file as they are read, or handed to the compressor child, which
// writes the file. A failed write or flush names the image, not its
// temporary name.
class FileSink final : public Sink {
 public:
  FileSink(NewFile& file, EncodedFile* encoder, Progress& progress)
      : file_(&file), encoder_(encoder), progress_(&progress), flusher_(file.file()),
        holes_(encoder == nullptr && file.file().keepsHoles()) {}
  Outcome take(const Moved& chunk) override {
    if (encoder_ != nullptr) {
      if (auto ok = encoder_->write(chunk.data); !ok) return ok;
    } else if (leftAHole(chunk)) {
      // Nothing went into the file: nothing to send on its way or flush.
      return progress_->report(chunk.measure);
    } else if (auto ok = file_->file().writeAllAt(chunk.data, chunk.offset); !ok) {
      return std::unexpected(failed("write", ok.error()));
    }
    // What is in the file so far starts on its way to the disk now, while
    // the device is read, rather than all at once in the final flush: a
    // slow stick then hides the disk's time. Only a start, never a wait;
    // a file system that cannot leaves it all to the flush.
    (void)file_->file().syncRange(0, 0, SYNC_FILE_RANGE_WRITE);
    flusher_.wrote(static_cast<int64_t>(chunk.data.size()));
    if (auto ok = flushed(); !ok) return ok;
    return progress_->report(chunk.measure);
  }

  // Every chunk is in: the flushes on the way end, and one that failed
  // fails the image, whose final flush may not hear of it again.
  Outcome finish() {
    flusher_.finish();
    return flushed();
  }

 private:
  // A chunk of zeros, a card's free space mostly, is left a hole in the
  // new file where its file system keeps holes: it reads back as the same
  // zeros, yet takes no room on the disk and no time to write. The last
  // chunk is written whatever it holds, so that the file ends where the
  // drive does.
  [[nodiscard]] bool leftAHole(const Moved& chunk) const {
    return holes_ && !chunk.last && firstNonZero(chunk.data) == chunk.data.size();
  }
  // A flush on the way that failed, told for the image.
  Outcome flushed() {
    if (auto ok = flusher_.failure(); !ok) return std::unexpected(failed("sync", ok.error()));
    return {};
  }
  Error failed(const char* op, const Error& why) const {
    return fileError(op, file_->path(), why.code()).wrap("write failed");
  }

  NewFile* file_;
  EncodedFile* encoder_;
  Progress* progress_;
  Flusher flusher_;
  bool holes_;
};

// The digest's line as sha256sum writes it, naming the image: the file's
// own name for a raw one; for a compressed one, the name it decompresses
// to, since the digest is of the data (burn --sha256= takes it for the
// compressed file too). A name with a backslash or a line feed is written
// escaped, the line then starting with a backslash, as sha256sum does.
std::string digestLine(const Digest& digest, const std::string& imagePath,
                       std::optional<Compression> format) {
  std::string name = imagePath.substr(imagePath.rfind('/') + 1);
  if (format) name.erase(name.rfind('.'));
  std::string escaped;
  for (const char c : name) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '\n') escaped += "\\n";
    else escaped += c;
  }
  return (escaped.size() != name.size() ? "\\" : "") + hex(digest) + "  " + escaped + "\n";
}

}  // namespace

Result<std::optional<Compression>> backupFormat(const std::string& imagePath) {
  const std::optional<Compression> format = compressionByName(imagePath);
  if (!format || *format == Compression::Xz || *format == Compression::Zstd ||
      *format == Compression::Gzip) {
    return format;
  }
  return fail("failed to create image: " + printable(imagePath) + ": cannot write " +
              std::string(contentName(*format)) + " (.xz, .zst, .gz or uncompressed)");
}

Outcome checkNotMountedWritable(const Target& target) {
  if (!target.isBlockDevice()) return {};
  const std::string mounted = describeWritableMounts(target.names());
  if (mounted.empty()) return {};
  return fail("failed to open device: " + printable(target.path()) +
              " has a file system mounted read-write (" + mounted + ")");
}

Outcome backup(const Target& target, int64_t size, const std::string& imagePath,
               std::optional<Compression> format, const OnBehalf& caller, Syscalls& sys,
               int progressFd) {
  auto image = NewFile::create(imagePath, caller, sys);
  if (!image) return std::unexpected(image.error());
  auto sums = NewFile::create(imagePath + ".sha256", caller, sys);
  if (!sums) return std::unexpected(sums.error());
  auto source = DeviceSource::open(target, size);
  if (!source) return std::unexpected(source.error());

  std::optional<EncodedFile> encoder;
  if (format) {
    auto started = EncodedFile::start(*format, image->file(), imagePath, caller);
    if (!started) return std::unexpected(started.error());
    encoder.emplace(std::move(*started));
  }

  Plan plan = Plan::whole(size);
  Progress progress(sys, progressFd, size);
  Transfer transfer(**source, plan, progressFd);  // its buffers outlive the hashing thread
  DigestSink digest;
  FileSink file(*image, encoder ? &*encoder : nullptr, progress);
  if (auto copied = transfer.run({&digest, &file}); !copied) return copied;
  if (encoder) {
    if (auto ok = encoder->finish(image->file()); !ok) return ok;
  }
  if (auto ok = file.finish(); !ok) return ok;

  const std::string line = digestLine(digest.finish(), imagePath, format);
  if (auto ok = sums->file().writeAll(line); !ok) {
    return std::unexpected(fileError("write", sums->path(), ok.error().code()).wrap("write failed"));
  }
  // The image first, whole and flushed: a digest never stands beside
  // nothing.
  if (auto ok = image->place(); !ok) return ok;
  return sums->place();
}

}  // namespace helper
