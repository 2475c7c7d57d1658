// zstd: frame after frame, skippable frames (what pzstd writes first, among
// others) passed over wherever they are, as zstd -d reads them.
// For ZSTD_frameHeaderSize, which the shared library exports.
#define ZSTD_STATIC_LINKING_ONLY
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <limits>

#include "codec.h"

namespace helper {

namespace {

constexpr uint32_t kFrameMagic = 0xFD2FB528;
constexpr uint32_t kSkippableMagic = 0x184D2A50;  // to 0x184D2A5F
constexpr uint32_t kSkippableMask = 0xFFFFFFF0;
// The longest a frame header can be (magic number included).
constexpr size_t kFrameHeaderMax = 18;

uint32_t littleEndian32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A block's type, in bits 1 and 2 of its header: an RLE block holds one
// byte, whatever size it decodes to; the reserved type is never valid.
constexpr uint32_t kRleBlock = 1;
constexpr uint32_t kReservedBlock = 3;
// In the frame header's descriptor byte: a checksum follows the last block.
constexpr uint8_t kChecksumFlag = 0x04;

// The size a frame header states, -1 if it states none.
int64_t contentSize(std::span<const uint8_t> header) {
  const unsigned long long n = ZSTD_getFrameContentSize(header.data(), header.size());
  if (n == ZSTD_CONTENTSIZE_UNKNOWN || n == ZSTD_CONTENTSIZE_ERROR ||
      n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return -1;
  }
  return static_cast<int64_t>(n);
}

Failure failureOf(size_t r) {
  switch (ZSTD_getErrorCode(r)) {
    case ZSTD_error_memory_allocation: return kNoMemory;
    case ZSTD_error_frameParameter_windowTooLarge:
    case ZSTD_error_frameParameter_unsupported:
    case ZSTD_error_parameter_unsupported:
    case ZSTD_error_dictionary_wrong: return kUnsupported;
    default: return kCorrupt;
  }
}

class ZstdCodec final : public Codec {
 public:
  ~ZstdCodec() override { (void)ZSTD_freeDStream(d_); }
  ZstdCodec() = default;
  ZstdCodec(const ZstdCodec&) = delete;
  ZstdCodec& operator=(const ZstdCodec&) = delete;

  [[nodiscard]] bool signature(std::span<const uint8_t> head) const override {
    if (head.size() < 4) return false;
    const uint32_t magic = littleEndian32(head.data());
    return magic == kFrameMagic || (magic & kSkippableMask) == kSkippableMagic;
  }

  // The sizes frame headers state, summed over every frame, skippable ones
  // adding nothing. The file is walked frame by frame with pread: only the
  // headers of frames and of their blocks are read, a few bytes each, so
  // the memory it takes is the same for any file. A pipe shows its first
  // frame's header only: its size is a floor, more frames may follow.
  Stated statedSize(Input& in) override {
    if (!in.seekable()) {
      in.fillTo(kFrameHeaderMax);
      const auto head = in.available();
      if (head.size() < 4 || littleEndian32(head.data()) != kFrameMagic) return {};
      const int64_t n = contentSize(head);
      if (n < 0) return {};
      return {.bytes = n, .atLeast = true};
    }
    const int64_t deadline = monotonicNs() + kSizeProbeNanoseconds;
    int64_t total = 0;
    for (int64_t at = 0; at < in.size();) {
      if (monotonicNs() > deadline) return {};
      std::array<uint8_t, kFrameHeaderMax> header{};
      const auto got = static_cast<size_t>(std::min<int64_t>(kFrameHeaderMax, in.size() - at));
      // Read straight into the array, the one place its size is known to
      // the compiler (_FORTIFY_SOURCE checks the read against it). A read
      // that fails here fails again, and is told, once decoding starts.
      if (got < 8 || ::pread(in.fd(), header.data(), got, at) != static_cast<ssize_t>(got)) return {};
      const uint32_t magic = littleEndian32(header.data());
      if ((magic & kSkippableMask) == kSkippableMagic) {
        at += 8 + int64_t{littleEndian32(header.data() + 4)};
        continue;
      }
      const int64_t n = contentSize({header.data(), got});
      const size_t headerSize = ZSTD_frameHeaderSize(header.data(), got);
      if (magic != kFrameMagic || n < 0 || ZSTD_isError(headerSize) != 0 ||
          n > std::numeric_limits<int64_t>::max() - total) {
        return {};
      }
      // The blocks: three bytes of header each, saying how far to the next.
      at += static_cast<int64_t>(headerSize);
      for (bool last = false; !last;) {
        std::array<uint8_t, 3> block{};
        if (!in.readAt(at, block)) return {};
        const uint32_t bits = uint32_t{block[0]} | uint32_t{block[1]} << 8 | uint32_t{block[2]} << 16;
        last = (bits & 1) != 0;
        const uint32_t type = (bits >> 1) & 3;
        if (type == kReservedBlock) return {};
        at += 3 + (type == kRleBlock ? 1 : int64_t{bits >> 3});
      }
      // The content checksum the frame header's descriptor may announce.
      if ((header[4] & kChecksumFlag) != 0) at += 4;
      total += n;
    }
    return {.bytes = total};
  }

  Step decode(Input& in, std::span<uint8_t> out) override {
    if (d_ == nullptr) {
      d_ = ZSTD_createDStream();
      if (d_ == nullptr) return Step::failedWith(kNoMemory);
      // The library's own bound: no window past 1 GiB is ever allocated
      // (zstd --long=31 asks for 2). The exact bound, the memory a frame's
      // window takes with the decoder's buffers, is checked at each frame.
      (void)ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, kWindowLogMax);
    }
    if (last_ == 0 || !begun_) {
      begun_ = true;
      if (const uint32_t need = memoryNeeded(in); need > kDecoderMemoryMiB) {
        return Step::failedWith(kTooLarge, 0, need);
      }
    }
    const auto input = in.pending();
    const bool ending = input.empty() && in.atEnd();
    // A frame that ended with the input: asked again, the decoder would wait
    // for the next frame.
    if (ending && last_ == 0) return {.status = Step::Ended};
    ZSTD_inBuffer src{input.data(), input.size(), 0};
    ZSTD_outBuffer dst{out.data(), out.size(), 0};
    last_ = ZSTD_decompressStream(d_, &dst, &src);
    if (ZSTD_isError(last_) != 0) {
      return Step::failedWith(failureOf(last_));
    }
    in.take(src.pos);
    Step step{.made = dst.pos};
    // All input taken and room left over: nothing more is coming.
    if (ending && dst.pos < dst.size) {
      if (last_ == 0) step.status = Step::Ended;
      else step = Step::failedWith(kTruncated, dst.pos);
    }
    return step;
  }

 private:
  // The MiB the frame starting at the input's front needs to be decoded;
  // 0 where that is not a frame header, which the decoder then judges.
  static uint32_t memoryNeeded(Input& in) {
    in.fillTo(kFrameHeaderMax);
    const auto head = in.available();
    ZSTD_frameHeader header{};
    if (ZSTD_getFrameHeader(&header, head.data(), head.size()) != 0 ||
        header.frameType != ZSTD_frame) {
      return 0;
    }
    // Past a terabyte, the need is told as one: no file needs it.
    constexpr uint64_t kMostMiB = uint64_t{1} << 20;
    const unsigned long long window = header.windowSize;
    if (window >= kMostMiB << 20) return kMostMiB;
    const size_t bytes = ZSTD_estimateDStreamSize(static_cast<size_t>(window));
    return static_cast<uint32_t>(std::min<uint64_t>((bytes + (size_t{1} << 20) - 1) >> 20, kMostMiB));
  }

  // 1 GiB: a window that large is already past the bound with the buffers.
  static constexpr int kWindowLogMax = 30;

  ZSTD_DStream* d_ = nullptr;
  size_t last_ = 1;  // 0 once a frame is whole and flushed
  bool begun_ = false;
};

}  // namespace

std::unique_ptr<Codec> makeZstdCodec(uint32_t /*threads*/) { return std::make_unique<ZstdCodec>(); }

}  // namespace helper
