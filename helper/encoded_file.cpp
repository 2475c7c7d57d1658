#include "encoded_file.h"

#include <fcntl.h>

#include <algorithm>
#include <thread>

#include "child_args.h"
#include "chunk.h"
#include "encoder_frames.h"

namespace helper {

namespace {

constexpr unsigned kMostThreads = 16;

// The encoder's threads. xz, far slower than anything else a backup does,
// takes every core. zstd at its level runs about as fast as the SHA-256 we
// take of the same bytes on a core of its own, so it gets the others; where
// that leaves one, it compresses on the child's own thread, since a lone
// worker adds only the library's copies to and from it (a 256 MiB backup
// on two cores: 0.45 s without, 0.62 s with one worker, 0.76 s with two).
unsigned encoderThreads(Compression format) {
  const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1U, kMostThreads);
  return format == Compression::Zstd ? std::max(cores - 1, 1U) : cores;
}

}  // namespace

Error EncodedFile::failed(const std::string& why) const { return compressorFailed(name_, why); }

Result<EncodedFile> EncodedFile::start(Compression format, const File& file, std::string name,
                                       const OnBehalf& caller) {
  auto pipe = makePipe();
  if (!pipe) return std::unexpected(pipe.error().wrap("write failed"));
  // A chunk at a time through the pipe, where the system lets it be that
  // large: fewer turns between us and the child.
  (void)::fcntl(pipe->write.get(), F_SETPIPE_SZ, static_cast<int>(kChunkSize));
  const EncodeArgs job{.format = format,
                       .output = file.fd(),
                       .stream = pipe->read.get(),
                       .threads = encoderThreads(format)};
  auto child = SandboxedChild::execute(ChildKind::Encoder, unprivilegedIdentity(caller),
                                       {file.fd(), pipe->read.get()}, toArgs(job), name);
  if (!child) return std::unexpected(child.error().wrap("write failed"));
  // Only the child may hold the read end, or a child that died would leave
  // our writes waiting for ever.
  pipe->read.reset();
  return EncodedFile(std::move(*child), File::adopt(std::move(pipe->write), "compressor"),
                     std::move(name));
}

Outcome EncodedFile::write(std::span<const char> raw) {
  auto ok = raw_.writeAll(raw);
  if (ok) {
    handed_ += static_cast<int64_t>(raw.size());
    return {};
  }
  // A cancel broke the write off: the child is killed as we drop it.
  if (ok.error().code() != EPIPE) return std::unexpected(ok.error().wrap("write failed"));
  auto end = outcome();
  if (!end) return std::unexpected(end.error());
  return std::unexpected(failed("the compressor ended before its input"));
}

Result<EncodedEnd> EncodedFile::outcome() {
  raw_ = File::adopt(Fd(), "compressor");  // its input ends here
  FrameReader frames(std::move(child_.output()));
  auto got = frames.next();
  if (!got) return std::unexpected(got.error().wrap("write failed"));
  const bool framed = *got == FrameReader::Got::Frame;
  const FrameHead head = frames.frame().head;
  // The frame's fields are read before the reap; a child that ended badly
  // is told by how it ended, unless it said why itself.
  if (framed && isEncodeFailure(head)) {
    child_.killAndReap();
    return std::unexpected(encodeFailure(head, name_));
  }
  if (auto ended = child_.reap(); !ended) return std::unexpected(ended.error().wrap("write failed"));
  const std::optional<EncodedEnd> end = framed ? encodedEnd(head) : std::nullopt;
  if (!end) return std::unexpected(failed("the compressor ended without its end"));
  return *end;
}

Outcome EncodedFile::finish(const File& file) {
  auto end = outcome();
  if (!end) return std::unexpected(end.error());
  if (end->taken != handed_) {
    return std::unexpected(failed("the compressor took " + std::to_string(end->taken) +
                                  " bytes of " + std::to_string(handed_)));
  }
  auto st = file.stat();
  if (!st) return std::unexpected(fileError("stat", name_, st.error().code()).wrap("write failed"));
  if (end->written != st->st_size) {
    return std::unexpected(failed("the compressor wrote " + std::to_string(end->written) +
                                  " bytes, the file holds " + std::to_string(st->st_size)));
  }
  return {};
}

}  // namespace helper
