// zstd: frame after frame, skippable frames (what pzstd writes first, among
// others) passed over wherever they are, as zstd -d reads them.
#include <sys/mman.h>
#include <zstd.h>
#include <zstd_errors.h>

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
  // adding nothing. The file is mapped to walk it frame by frame: only the
  // headers of frames and blocks are looked at. A pipe shows its first
  // frame's header only: its size is a floor, more frames may follow.
  Stated statedSize(Input& in) override {
    if (!in.seekable()) {
      in.fillTo(kFrameHeaderMax);
      const auto head = in.available();
      if (head.size() < 4 || littleEndian32(head.data()) != kFrameMagic) return {};
      const unsigned long long n = ZSTD_getFrameContentSize(head.data(), head.size());
      if (n == ZSTD_CONTENTSIZE_UNKNOWN || n == ZSTD_CONTENTSIZE_ERROR ||
          n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return {};
      }
      return {.bytes = static_cast<int64_t>(n), .atLeast = true};
    }
    const auto bytes = static_cast<size_t>(in.size());
    if (bytes == 0) return {};
    void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, in.fd(), 0);
    if (map == MAP_FAILED) return {};
    (void)::madvise(map, bytes, MADV_RANDOM);
    const auto* p = static_cast<const uint8_t*>(map);
    const int64_t deadline = monotonicNs() + kSizeProbeNanoseconds;
    uint64_t total = 0;
    bool stated = true;
    for (size_t at = 0; at < bytes && stated; ) {
      const unsigned long long n = ZSTD_getFrameContentSize(p + at, bytes - at);
      const size_t len = ZSTD_findFrameCompressedSize(p + at, bytes - at);
      stated = n != ZSTD_CONTENTSIZE_UNKNOWN && n != ZSTD_CONTENTSIZE_ERROR &&
               ZSTD_isError(len) == 0 &&
               n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - total &&
               monotonicNs() <= deadline;
      total += stated ? n : 0;
      at += stated ? len : 0;
    }
    (void)::munmap(map, bytes);
    if (!stated) return {};
    return {.bytes = static_cast<int64_t>(total)};
  }

  Step decode(Input& in, std::span<uint8_t> out) override {
    if (d_ == nullptr) {
      d_ = ZSTD_createDStream();
      if (d_ == nullptr) return {.status = Step::Failed, .failure = kNoMemory};
      // Windows as large as the format allows (zstd --long=31): memory is
      // what the file asks for, and this process has nothing else to do.
      const ZSTD_bounds window = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
      (void)ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, window.upperBound);
    }
    const auto input = in.available();
    const bool ending = input.empty() && in.atEnd();
    // A frame that ended with the input: asked again, the decoder would wait
    // for the next frame.
    if (ending && last_ == 0) return {.status = Step::Ended};
    ZSTD_inBuffer src{input.data(), input.size(), 0};
    ZSTD_outBuffer dst{out.data(), out.size(), 0};
    last_ = ZSTD_decompressStream(d_, &dst, &src);
    if (ZSTD_isError(last_) != 0) return {.status = Step::Failed, .failure = failureOf(last_)};
    in.take(src.pos);
    Step step{.made = dst.pos};
    // All input taken and room left over: nothing more is coming.
    if (ending && dst.pos < dst.size) {
      if (last_ == 0) step.status = Step::Ended;
      else step = {.made = dst.pos, .status = Step::Failed, .failure = kTruncated};
    }
    return step;
  }

 private:
  ZSTD_DStream* d_ = nullptr;
  size_t last_ = 1;  // 0 once a frame is whole and flushed
};

}  // namespace

std::unique_ptr<Codec> makeZstdCodec() { return std::make_unique<ZstdCodec>(); }

}  // namespace helper
