#include "decompress.h"

#include <lzma.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <span>
#include <vector>

namespace helper {

namespace {

// Every byte of `data` to `fd`, resuming after short writes. No handler of
// ours runs in this process, so no signal cuts a write short with EINTR.
bool sendAll(int fd, std::span<const char> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data = data.subspan(static_cast<size_t>(n));
  }
  return true;
}

// The records going to the parent. A write that fails means the parent has
// stopped listening, and there is nobody left to tell: the child just ends.
class Channel {
 public:
  explicit Channel(int fd) : fd_(fd) {}
  void send(Record::Type type, uint32_t detail, int64_t value, const char* data = nullptr) {
    const Record r{type, detail, value};
    if (!sendAll(fd_, {reinterpret_cast<const char*>(&r), sizeof r}) ||
        (data != nullptr && !sendAll(fd_, {data, detail}))) {
      ::_exit(1);
    }
  }
  [[noreturn]] void failWith(Failure why, uint32_t detail = 0) {
    send(Record::Failure, detail, why);
    ::_exit(1);
  }

 private:
  int fd_;
};

// The decoded bytes, sent as Data records of kMaxRecordData once full.
class Output {
 public:
  explicit Output(Channel& out) : out_(&out), buf_(kMaxRecordData) {}
  [[nodiscard]] std::span<uint8_t> space() { return {buf_.data() + used_, buf_.size() - used_}; }
  // `n` more bytes are in space(); `consumed` compressed bytes made them.
  void produced(size_t n, int64_t consumed) {
    used_ += n;
    if (used_ == buf_.size()) flush(consumed);
  }
  void flush(int64_t consumed) {
    if (used_ == 0) return;
    out_->send(Record::Data, static_cast<uint32_t>(used_), consumed,
               reinterpret_cast<const char*>(buf_.data()));
    used_ = 0;
  }

 private:
  Channel* out_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
};

std::unique_ptr<Codec> codecFor(const DecompressJob& job, uint64_t memory) {
  switch (job.format) {
    case Compression::Xz: return makeXzCodec(job.threads, memory);
    case Compression::Zstd: return makeZstdCodec();
    case Compression::Gzip: return makeGzipCodec();
    case Compression::Bzip2: return makeBzip2Codec();
    case Compression::Zip: return makeZipCodec();
  }
  return nullptr;
}

}  // namespace

void runDecompressor(const DecompressJob& job) {
  Channel out(job.pipe);
  // A cancel is for the parent to act on: it kills us when it stops. A ^C
  // from a terminal reaches the whole process group, and would otherwise
  // end us first and show as a failed read instead of a cancel.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGALRM}) (void)::sigaction(sig, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Read before the filter forbids it (sysinfo).
  const uint64_t memory = lzma_physmem();
  // Made before the filter too: a codec may set up what it needs (zip's
  // reader its formats) where it is still free to.
  const std::unique_ptr<Codec> codec = codecFor(job, memory);
  if (!enterSandbox(job.image, job.pipe, job.as)) out.failWith(kNoSandbox);

  Input in(job.image, job.bytes, [&out](int err) { out.failWith(kReadError, static_cast<uint32_t>(err)); });
  // The name promised this format: content that is not is refused before
  // anything is written, an empty file included.
  in.fillTo(kHeadBytes);
  if (!codec->signature(in.available())) out.failWith(kNotFormat);
  const Stated stated = codec->statedSize(in);
  if (const auto refused = codec->refusal()) out.failWith(refused->failure, refused->detail);
  out.send(Record::Size, stated.atLeast ? 1 : 0, stated.bytes);

  // The one loop every format goes through: input whenever the codec has
  // taken all of it, output sent on as it fills. What was consumed is told
  // as it stood at its furthest: an archive's reader looks at its directory
  // at the end before it goes back to the data.
  Output data(out);
  int64_t consumed = 0;
  for (;;) {
    if (in.available().empty() && !codec->pullsInput()) (void)in.refill();
    const Step step = codec->decode(in, data.space());
    consumed = std::max(consumed, in.consumed());
    data.produced(step.made, consumed);
    if (step.status == Step::Ended) break;
    if (step.status == Step::Failed) {
      // What was decoded before a failure is still sent: the parent writes it.
      data.flush(consumed);
      out.failWith(step.failure, step.detail);
    }
  }
  data.flush(consumed);
  out.send(Record::End, 0, consumed);
  ::_exit(0);
}

}  // namespace helper
