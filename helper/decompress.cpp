#include "decompress.h"

#include <bzlib.h>
#include <lzma.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace helper {

namespace {

// Compressed bytes read at a time.
constexpr size_t kInputSize = size_t{256} * 1024;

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
  [[noreturn]] void failWith(Failure why, int err = 0) {
    send(Record::Failure, static_cast<uint32_t>(err), why);
    ::_exit(1);
  }

 private:
  int fd_;
};

// The compressed bytes in order, read with pread: the file offset belongs to
// a description the parent shares, and the image is known to be seekable.
class Input {
 public:
  Input(int fd, Channel& out) : fd_(fd), out_(&out), buf_(kInputSize) {}
  // Reads the next piece once the decoder has taken all of the last one.
  void fill() {
    ssize_t n = ::pread(fd_, buf_.data(), buf_.size(), offset_);
    if (n < 0) out_->failWith(kReadError, errno);
    have_ = static_cast<size_t>(n);
    offset_ += n;
    end_ = n == 0;
  }
  [[nodiscard]] const uint8_t* data() const { return buf_.data(); }
  [[nodiscard]] size_t size() const { return have_; }
  [[nodiscard]] bool atEnd() const { return end_; }
  // Compressed bytes the decoder has taken, with `left` of the last piece
  // still unused.
  [[nodiscard]] int64_t consumed(size_t left) const {
    return offset_ - static_cast<int64_t>(left);
  }

 private:
  int fd_;
  Channel* out_;
  std::vector<uint8_t> buf_;
  size_t have_ = 0;
  int64_t offset_ = 0;
  bool end_ = false;
};

// The decoded bytes, sent as Data records of kMaxRecordData once full.
class Output {
 public:
  explicit Output(Channel& out) : out_(&out), buf_(kMaxRecordData) {}
  [[nodiscard]] uint8_t* space() { return buf_.data() + used_; }
  [[nodiscard]] size_t room() const { return buf_.size() - used_; }
  // `n` more bytes are in space(); `consumed` compressed bytes made them.
  void produced(size_t n, int64_t consumed) {
    used_ += n;
    if (room() == 0) flush(consumed);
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

// What a decoder ended with: 0 for the end of the data, else a Failure.
using Verdict = int64_t;

// The size the xz index states. The index sits at the end of each stream:
// liblzma's file-info decoder says where to read next. -1 where there is
// none to be had (a truncated file); decoding then finds out what is wrong.
int64_t xzSize(const DecompressJob& job) {
  lzma_stream s = LZMA_STREAM_INIT;
  lzma_index* index = nullptr;
  if (lzma_file_info_decoder(&s, &index, std::numeric_limits<uint64_t>::max(),
                             static_cast<uint64_t>(job.bytes)) != LZMA_OK) {
    return -1;
  }
  std::vector<uint8_t> buf(kInputSize);
  int64_t at = 0;
  int64_t size = -1;
  for (;;) {
    if (s.avail_in == 0) {
      ssize_t n = ::pread(job.image, buf.data(), buf.size(), at);
      if (n <= 0) break;
      at += n;
      s.next_in = buf.data();
      s.avail_in = static_cast<size_t>(n);
    }
    const lzma_ret r = lzma_code(&s, LZMA_RUN);
    if (r == LZMA_SEEK_NEEDED) {
      at = static_cast<int64_t>(s.seek_pos);
      s.avail_in = 0;
      continue;
    }
    if (r == LZMA_STREAM_END) {
      size = static_cast<int64_t>(lzma_index_uncompressed_size(index));
      lzma_index_end(index, nullptr);
    }
    if (r != LZMA_OK) break;
  }
  lzma_end(&s);
  return size;
}

Verdict xzVerdict(lzma_ret r) {
  switch (r) {
    case LZMA_BUF_ERROR: return kTruncated;
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR: return kNoMemory;
    case LZMA_OPTIONS_ERROR:
    case LZMA_UNSUPPORTED_CHECK: return kUnsupported;
    default: return kCorrupt;
  }
}

// Every stream of the file in turn, as xz does. Blocks whose sizes their
// headers state (what xz -T writes) are decoded in parallel.
Verdict decodeXz(Input& in, Output& out, const DecompressJob& job, uint64_t memory) {
  lzma_stream s = LZMA_STREAM_INIT;
  lzma_mt mt{};
  mt.flags = LZMA_CONCATENATED;
  mt.threads = job.threads;
  // More threads only while they fit in a quarter of the memory; past that
  // it decodes in one thread rather than fail.
  mt.memlimit_threading = memory / 4;
  mt.memlimit_stop = std::numeric_limits<uint64_t>::max();
  if (lzma_ret r = lzma_stream_decoder_mt(&s, &mt); r != LZMA_OK) return xzVerdict(r);
  lzma_action action = LZMA_RUN;
  for (;;) {
    if (s.avail_in == 0 && action == LZMA_RUN) {
      in.fill();
      s.next_in = in.data();
      s.avail_in = in.size();
      if (in.atEnd()) action = LZMA_FINISH;
    }
    s.next_out = out.space();
    s.avail_out = out.room();
    const size_t room = out.room();
    const lzma_ret r = lzma_code(&s, action);
    out.produced(room - s.avail_out, in.consumed(s.avail_in));
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) {
      lzma_end(&s);
      return xzVerdict(r);
    }
  }
  lzma_end(&s);
  return 0;
}

// The size zstd frames state in their headers, summed over every frame; -1
// if one does not state it. The file is mapped to walk it frame by frame:
// only the headers of frames and blocks are looked at.
int64_t zstdSize(const DecompressJob& job) {
  const auto bytes = static_cast<size_t>(job.bytes);
  void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, job.image, 0);
  if (map == MAP_FAILED) return -1;
  (void)::madvise(map, bytes, MADV_RANDOM);
  const auto* p = static_cast<const uint8_t*>(map);
  uint64_t total = 0;
  for (size_t at = 0; at < bytes;) {
    const unsigned long long n = ZSTD_getFrameContentSize(p + at, bytes - at);
    const size_t len = ZSTD_findFrameCompressedSize(p + at, bytes - at);
    if (n == ZSTD_CONTENTSIZE_UNKNOWN || n == ZSTD_CONTENTSIZE_ERROR || ZSTD_isError(len) != 0 ||
        n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - total) {
      total = std::numeric_limits<uint64_t>::max();
      break;
    }
    total += n;
    at += len;
  }
  (void)::munmap(map, bytes);
  return total == std::numeric_limits<uint64_t>::max() ? -1 : static_cast<int64_t>(total);
}

Verdict zstdVerdict(size_t r) {
  switch (ZSTD_getErrorCode(r)) {
    case ZSTD_error_memory_allocation: return kNoMemory;
    case ZSTD_error_frameParameter_windowTooLarge:
    case ZSTD_error_frameParameter_unsupported:
    case ZSTD_error_parameter_unsupported:
    case ZSTD_error_dictionary_wrong: return kUnsupported;
    default: return kCorrupt;
  }
}

// Frames follow one another in the stream; the decoder takes them all.
Verdict decodeZstd(Input& in, Output& out) {
  ZSTD_DStream* d = ZSTD_createDStream();
  if (d == nullptr) return kNoMemory;
  // Windows as large as the format allows (zstd --long=31): memory is what
  // the file asks for, and this process has nothing else to do with it.
  const ZSTD_bounds window = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
  (void)ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, window.upperBound);
  ZSTD_inBuffer src{nullptr, 0, 0};
  size_t last = 1;  // 0 once a frame is whole and flushed
  for (;;) {
    if (src.pos == src.size && !in.atEnd()) {
      in.fill();
      src = {in.data(), in.size(), 0};
    }
    // A frame that ended with the input: asked again, the decoder would
    // wait for the next frame.
    if (src.pos == src.size && in.atEnd() && last == 0) break;
    ZSTD_outBuffer dst{out.space(), out.room(), 0};
    last = ZSTD_decompressStream(d, &dst, &src);
    if (ZSTD_isError(last) != 0) {
      (void)ZSTD_freeDStream(d);
      return zstdVerdict(last);
    }
    out.produced(dst.pos, in.consumed(src.size - src.pos));
    // All input taken and room left over: nothing more is coming.
    if (src.pos == src.size && in.atEnd() && dst.pos < dst.size) break;
  }
  (void)ZSTD_freeDStream(d);
  return last == 0 ? Verdict{0} : Verdict{kTruncated};
}

// Member after member, as gzip does.
Verdict decodeGzip(Input& in, Output& out) {
  z_stream z{};
  // 16: a gzip wrapper, no other.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return kNoMemory;
  Verdict verdict = 0;
  for (;;) {
    if (z.avail_in == 0 && !in.atEnd()) {
      in.fill();
      z.next_in = const_cast<Bytef*>(in.data());
      z.avail_in = static_cast<uInt>(in.size());
    }
    z.next_out = out.space();
    z.avail_out = static_cast<uInt>(out.room());
    const size_t room = out.room();
    const int r = inflate(&z, Z_NO_FLUSH);
    out.produced(room - z.avail_out, in.consumed(z.avail_in));
    if (r == Z_STREAM_END) {
      if (z.avail_in == 0 && !in.atEnd()) {
        in.fill();
        z.next_in = const_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
      }
      if (z.avail_in == 0) break;
      (void)inflateReset(&z);
      continue;
    }
    if (r == Z_OK) continue;
    if (r == Z_BUF_ERROR && z.avail_in == 0 && in.atEnd()) verdict = kTruncated;
    else if (r == Z_BUF_ERROR) continue;
    else verdict = r == Z_MEM_ERROR ? kNoMemory : kCorrupt;
    break;
  }
  (void)inflateEnd(&z);
  return verdict;
}

// Stream after stream, as bzip2 does.
Verdict decodeBzip2(Input& in, Output& out) {
  bz_stream b{};
  if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) return kNoMemory;
  Verdict verdict = 0;
  for (;;) {
    if (b.avail_in == 0 && !in.atEnd()) {
      in.fill();
      b.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
      b.avail_in = static_cast<unsigned>(in.size());
    }
    b.next_out = reinterpret_cast<char*>(out.space());
    b.avail_out = static_cast<unsigned>(out.room());
    const size_t room = out.room();
    const int r = BZ2_bzDecompress(&b);
    const size_t made = room - b.avail_out;
    out.produced(made, in.consumed(b.avail_in));
    if (r == BZ_STREAM_END) {
      if (b.avail_in == 0 && !in.atEnd()) {
        in.fill();
        b.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
        b.avail_in = static_cast<unsigned>(in.size());
      }
      if (b.avail_in == 0) break;
      // The next stream starts from scratch, where the last one ended.
      char* next = b.next_in;
      const unsigned left = b.avail_in;
      (void)BZ2_bzDecompressEnd(&b);
      b = bz_stream{};
      if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) return kNoMemory;
      b.next_in = next;
      b.avail_in = left;
      continue;
    }
    if (r != BZ_OK) {
      verdict = r == BZ_MEM_ERROR ? kNoMemory : kCorrupt;
      break;
    }
    if (made == 0 && b.avail_in == 0 && in.atEnd()) {
      verdict = kTruncated;
      break;
    }
  }
  (void)BZ2_bzDecompressEnd(&b);
  return verdict;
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
  if (!enterSandbox(job.image, job.pipe, job.as)) {
    out.failWith(kNoSandbox);
  }

  int64_t size = -1;
  if (job.format == Compression::Xz) size = xzSize(job);
  if (job.format == Compression::Zstd) size = zstdSize(job);
  out.send(Record::Size, 0, size);

  Input in(job.image, out);
  Output data(out);
  Verdict verdict = 0;
  switch (job.format) {
    case Compression::Xz: verdict = decodeXz(in, data, job, memory); break;
    case Compression::Zstd: verdict = decodeZstd(in, data); break;
    case Compression::Gzip: verdict = decodeGzip(in, data); break;
    case Compression::Bzip2: verdict = decodeBzip2(in, data); break;
  }
  // What was decoded before a failure is still sent: the parent writes it.
  data.flush(in.consumed(0));
  if (verdict != 0) out.failWith(static_cast<Failure>(verdict));
  out.send(Record::End, 0, in.consumed(0));
  ::_exit(0);
}

}  // namespace helper
