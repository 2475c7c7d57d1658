// xz: every stream of the file in turn, with the padding between streams
// that the format allows, as xz -d reads it.
#include <lzma.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "codec.h"

namespace helper {

namespace {

Failure failureOf(lzma_ret r) {
  switch (r) {
    case LZMA_BUF_ERROR: return kTruncated;
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR: return kNoMemory;
    case LZMA_OPTIONS_ERROR:
    case LZMA_UNSUPPORTED_CHECK: return kUnsupported;
    default: return kCorrupt;
  }
}

class XzCodec final : public Codec {
 public:
  XzCodec(uint32_t threads, uint64_t memory) : threads_(threads), memory_(memory) {}
  ~XzCodec() override { lzma_end(&s_); }
  XzCodec(const XzCodec&) = delete;
  XzCodec& operator=(const XzCodec&) = delete;

  [[nodiscard]] bool signature(std::span<const uint8_t> head) const override {
    static constexpr uint8_t kMagic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    return head.size() >= sizeof kMagic && std::equal(std::begin(kMagic), std::end(kMagic), head.begin());
  }

  // The index at the end of each stream states its size; liblzma's
  // file-info decoder says where to read next. A file of very many streams
  // takes long to walk: past the bound, the size is not stated.
  Stated statedSize(Input& in) override {
    if (!in.seekable()) return {};
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_index* index = nullptr;
    const int64_t bytes = in.size();
    if (lzma_file_info_decoder(&s, &index, std::numeric_limits<uint64_t>::max(),
                               static_cast<uint64_t>(bytes)) != LZMA_OK) {
      return {};
    }
    std::vector<uint8_t> buf(size_t{64} * 1024);
    const int64_t deadline = monotonicNs() + kSizeProbeNanoseconds;
    int64_t at = 0;
    int64_t size = -1;
    for (;;) {
      if (monotonicNs() > deadline) break;
      if (s.avail_in == 0) {
        const int64_t want = std::min<int64_t>(static_cast<int64_t>(buf.size()), bytes - at);
        if (want <= 0 || !in.readAt(at, {buf.data(), static_cast<size_t>(want)})) break;
        at += want;
        s.next_in = buf.data();
        s.avail_in = static_cast<size_t>(want);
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
    return {.bytes = size};
  }

  Step decode(Input& in, std::span<uint8_t> out) override {
    if (!started_) {
      started_ = true;
      lzma_mt mt{};
      mt.flags = LZMA_CONCATENATED;
      mt.threads = threads_;
      // More threads only while they fit in a quarter of the memory; past
      // that it decodes in one thread rather than fail.
      mt.memlimit_threading = memory_ / 4;
      mt.memlimit_stop = std::numeric_limits<uint64_t>::max();
      if (lzma_ret r = lzma_stream_decoder_mt(&s_, &mt); r != LZMA_OK) {
        return Step::failedWith(failureOf(r));
      }
    }
    const auto input = in.available();
    s_.next_in = input.data();
    s_.avail_in = input.size();
    s_.next_out = out.data();
    s_.avail_out = out.size();
    const lzma_ret r = lzma_code(&s_, input.empty() && in.atEnd() ? LZMA_FINISH : LZMA_RUN);
    in.take(input.size() - s_.avail_in);
    Step step{.made = out.size() - s_.avail_out};
    if (r == LZMA_STREAM_END) step.status = Step::Ended;
    else if (r != LZMA_OK) step = Step::failedWith(failureOf(r), step.made);
    return step;
  }

 private:
  uint32_t threads_;
  uint64_t memory_;
  bool started_ = false;
  lzma_stream s_ = LZMA_STREAM_INIT;
};

}  // namespace

std::unique_ptr<Codec> makeXzCodec(uint32_t threads, uint64_t memory) {
  return std::make_unique<XzCodec>(threads, memory);
}

}  // namespace helper
