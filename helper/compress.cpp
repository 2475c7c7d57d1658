/*
 * Encodes a raw byte stream as xz, zstd or gzip behind one small interface, and drives the loop
 * around it. prepare() makes the encoder and has to come before run(), which uses it without a
 * check. run() fills a chunk from the stream, passes it to encode() until it is used up, and
 * writes each piece of output before asking for more. An encoder whose setup failed remembers that
 * and fails its first encode(), so the failure is reported from run().
 */
#include "compress.h"

#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <span>
#include <vector>

#include "chunk.h"
#include "encoder_frames.h"

namespace helper {

// One format's encoder: encodes from `in` into `out`, taking from the front
// of both what it used; with `last`, the input is all there is and the
// stream is finished. Ended once the last byte of the stream is out.
class Encoder {
 public:
  enum class Status : uint8_t { Going, Ended, Failed };
  virtual ~Encoder() = default;
  virtual Status encode(std::span<const uint8_t>& in, std::span<uint8_t>& out, bool last) = 0;
};

namespace {

class XzEncoder final : public Encoder {
 public:
  explicit XzEncoder(uint32_t threads) {
    // Fields left at zero leave the choice to liblzma: the block size follows from the preset, and
    // a call has no time limit.
    lzma_mt mt{};
    mt.threads = threads;
    mt.preset = kXzPreset;
    mt.check = LZMA_CHECK_CRC64;
    ok_ = lzma_stream_encoder_mt(&s_, &mt) == LZMA_OK;
  }
  ~XzEncoder() override { lzma_end(&s_); }
  XzEncoder(const XzEncoder&) = delete;
  XzEncoder& operator=(const XzEncoder&) = delete;

  Status encode(std::span<const uint8_t>& in, std::span<uint8_t>& out, bool last) override {
    if (!ok_) return Status::Failed;
    s_.next_in = in.data();
    s_.avail_in = in.size();
    s_.next_out = out.data();
    s_.avail_out = out.size();
    const lzma_ret r = lzma_code(&s_, last ? LZMA_FINISH : LZMA_RUN);
    in = in.last(s_.avail_in);
    // What is left is the tail of the span: with 100 bytes of room and 30 written, avail_out is 70
    // and `out` now starts at byte 30.
    out = out.last(s_.avail_out);
    if (r == LZMA_STREAM_END) return Status::Ended;
    // LZMA_BUF_ERROR is not fatal: it says no progress was possible with these buffers, and the
    // next call brings new ones.
    return r == LZMA_OK || r == LZMA_BUF_ERROR ? Status::Going : Status::Failed;
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool ok_ = false;
};

class ZstdEncoder final : public Encoder {
 public:
  explicit ZstdEncoder(uint32_t threads) : c_(ZSTD_createCCtx()) {
    ok_ = c_ != nullptr &&
          !ZSTD_isError(ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel, kZstdLevel)) &&
          !ZSTD_isError(ZSTD_CCtx_setParameter(c_, ZSTD_c_checksumFlag, 1));
    // Workers where the library was built with them; alone otherwise.
    if (ok_ && threads > 1) {
      (void)ZSTD_CCtx_setParameter(c_, ZSTD_c_nbWorkers, static_cast<int>(threads));
    }
  }
  ~ZstdEncoder() override { ZSTD_freeCCtx(c_); }
  ZstdEncoder(const ZstdEncoder&) = delete;
  ZstdEncoder& operator=(const ZstdEncoder&) = delete;

  Status encode(std::span<const uint8_t>& in, std::span<uint8_t>& out, bool last) override {
    if (!ok_) return Status::Failed;
    ZSTD_inBuffer src{in.data(), in.size(), 0};
    ZSTD_outBuffer dst{out.data(), out.size(), 0};
    const size_t r = ZSTD_compressStream2(c_, &dst, &src, last ? ZSTD_e_end : ZSTD_e_continue);
    in = in.subspan(src.pos);
    out = out.subspan(dst.pos);
    if (ZSTD_isError(r)) return Status::Failed;
    // 0 means nothing is left to flush, which is the end of the frame only when ZSTD_e_end asked
    // for it.
    return last && r == 0 ? Status::Ended : Status::Going;
  }

 private:
  ZSTD_CCtx* c_;
  bool ok_ = false;
};

class GzipEncoder final : public Encoder {
 public:
  GzipEncoder() {
    // 16 over the window's bits: a gzip header and trailer around the stream.
    ok_ = deflateInit2(&z_, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipEncoder() override {
    // Only a stream that deflateInit2 set up has state to release.
    if (ok_) deflateEnd(&z_);
  }
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  Status encode(std::span<const uint8_t>& in, std::span<uint8_t>& out, bool last) override {
    if (!ok_) return Status::Failed;
    // zlib's sizes are 32 bits: a chunk at a time is far below.
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    const int r = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
    in = in.last(z_.avail_in);
    out = out.last(z_.avail_out);
    if (r == Z_STREAM_END) return Status::Ended;
    return r == Z_OK || r == Z_BUF_ERROR ? Status::Going : Status::Failed;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// Fills `into` from `fd` unless the data ends first: the count read.
size_t readFull(int fd, std::span<uint8_t> into, int out) {
  // A pipe may return less than asked before its end, so reading goes on until 0. run() relies on
  // this to take a short count as the end of the data.
  size_t have = 0;
  while (have < into.size()) {
    const ssize_t n = ::read(fd, into.data() + have, into.size() - have);
    if (n < 0) sendEncodeFailed(out, kEncodeReadError, errno);
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  return have;
}

}  // namespace

Compressor::Compressor(const CompressJob& job) : job_(job) {}
// Defined here, where Encoder is complete, as the unique_ptr's deleter needs.
Compressor::~Compressor() = default;

void Compressor::prepare() {
  switch (job_.format) {
    case Compression::Xz: encoder_ = std::make_unique<XzEncoder>(job_.threads); break;
    case Compression::Zstd: encoder_ = std::make_unique<ZstdEncoder>(job_.threads); break;
    default: encoder_ = std::make_unique<GzipEncoder>(); break;
  }
}

void Compressor::run(int out) {
  std::vector<uint8_t> raw(kChunkSize);
  std::vector<uint8_t> coded(kChunkSize);
  int64_t taken = 0;
  int64_t written = 0;
  // Writes what the last step made, every byte: a file written in order.
  const auto flush = [&](std::span<const uint8_t> made) {
    while (!made.empty()) {
      const ssize_t n = ::write(job_.output, made.data(), made.size());
      // A write that returns 0 sets no errno, so it is reported as a full disk instead of looping
      // forever.
      if (n <= 0) sendEncodeFailed(out, kEncodeWriteError, n < 0 ? errno : ENOSPC);
      made = made.subspan(static_cast<size_t>(n));
      written += n;
    }
  };
  for (;;) {
    const size_t n = readFull(job_.stream, raw, out);
    taken += static_cast<int64_t>(n);
    // Data ending exactly on a chunk boundary takes one more round with n == 0, which finishes the
    // stream; empty input does the same in its first round.
    const bool last = n < raw.size();
    std::span<const uint8_t> in(raw.data(), n);
    Encoder::Status status = Encoder::Status::Going;
    // The body runs even for an empty chunk, so that the stream gets finished. On the last chunk,
    // used-up input is not enough: the encoder may hold more output than one buffer takes, so it
    // is called until Ended.
    do {
      std::span<uint8_t> room(coded);
      status = encoder_->encode(in, room, last);
      if (status == Encoder::Status::Failed) sendEncodeFailed(out, kEncoderError);
      flush(std::span<const uint8_t>(coded).first(coded.size() - room.size()));
    } while (!in.empty() || (last && status != Encoder::Status::Ended));
    if (last) break;
  }
  sendEncoded(out, taken, written);
}

}  // namespace helper
