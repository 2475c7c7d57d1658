// xz: every stream of the file in turn, with the padding between streams
// that the format allows, as xz -d reads it.
#include <lzma.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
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

  // The index at the end of each stream states its size. A file of very
  // many streams takes long to walk: past the bound, the size is not stated.
  Stated statedSize(Input& in) override {
    lzma_index* index = readIndex(in);
    if (index == nullptr) return {};
    const auto size = static_cast<int64_t>(lzma_index_uncompressed_size(index));
    lzma_index_end(index, nullptr);
    return {.bytes = size};
  }

  Step decode(Input& in, std::span<uint8_t> out) override {
    if (!started_) {
      started_ = true;
      lzma_mt mt{};
      mt.flags = LZMA_CONCATENATED;
      mt.threads = threads_;
      // More threads only while they fit in what is left for them; past
      // that it decodes in fewer, down to one, rather than fail. Past the
      // bound even in one thread, it stops and says what it needs.
      mt.memlimit_threading = std::min(memory_, kDecoderMemory);
      mt.memlimit_stop = kDecoderMemory;
      if (lzma_ret r = lzma_stream_decoder_mt(&s_, &mt); r != LZMA_OK) {
        return Step::failedWith(failureOf(r));
      }
    }
    const auto input = in.pending();
    s_.next_in = input.data();
    s_.avail_in = input.size();
    s_.next_out = out.data();
    s_.avail_out = out.size();
    const lzma_ret r = lzma_code(&s_, input.empty() && in.atEnd() ? LZMA_FINISH : LZMA_RUN);
    in.take(input.size() - s_.avail_in);
    Step step{.made = out.size() - s_.avail_out};
    if (r == LZMA_STREAM_END) step.status = Step::Ended;
    else if (r == LZMA_MEMLIMIT_ERROR) step = Step::failedWith(kTooLarge, step.made, neededMiB(in));
    else if (r != LZMA_OK) step = Step::failedWith(failureOf(r), step.made);
    return step;
  }

 private:
  // The indexes of all the file's streams, found through liblzma's
  // file-info decoder, which says where to read next; null for a pipe, a
  // file it cannot read, or past the bound on looking.
  static lzma_index* readIndex(Input& in) {
    if (!in.seekable()) return nullptr;
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_index* index = nullptr;
    const int64_t bytes = in.size();
    if (lzma_file_info_decoder(&s, &index, kDecoderMemory, static_cast<uint64_t>(bytes)) != LZMA_OK) {
      return nullptr;
    }
    std::vector<uint8_t> buf(size_t{64} * 1024);
    const int64_t deadline = monotonicNs() + kSizeProbeNanoseconds;
    int64_t at = 0;
    lzma_index* found = nullptr;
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
      if (r == LZMA_STREAM_END) found = index;
      if (r != LZMA_OK) break;
    }
    lzma_end(&s);
    return found;
  }

  // What the most demanding block needs, in MiB, as liblzma counts it from
  // the block headers (as xz -lvv does); 0 where that cannot be found out
  // (a pipe: its blocks have gone by).
  static uint32_t neededMiB(Input& in) {
    lzma_index* index = readIndex(in);
    if (index == nullptr) return 0;
    uint64_t most = 0;
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, index);
    const int64_t deadline = monotonicNs() + kSizeProbeNanoseconds;
    while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK) && monotonicNs() < deadline) {
      std::array<uint8_t, LZMA_BLOCK_HEADER_SIZE_MAX> header{};
      const auto at = static_cast<int64_t>(iter.block.compressed_file_offset);
      if (!in.readAt(at, {header.data(), 1}) || header[0] == 0) break;
      std::array<lzma_filter, LZMA_FILTERS_MAX + 1> filters{};
      lzma_block block{};
      block.header_size = lzma_block_header_size_decode(header[0]);
      block.check = iter.stream.flags != nullptr ? iter.stream.flags->check : LZMA_CHECK_NONE;
      block.filters = filters.data();
      if (!in.readAt(at, {header.data(), block.header_size}) ||
          lzma_block_header_decode(&block, nullptr, header.data()) != LZMA_OK) {
        break;
      }
      // UINT64_MAX for a chain liblzma does not know: the decoder says so itself.
      if (const uint64_t usage = lzma_raw_decoder_memusage(filters.data()); usage != UINT64_MAX) {
        most = std::max(most, usage);
      }
      lzma_filters_free(filters.data(), nullptr);
    }
    lzma_index_end(index, nullptr);
    constexpr uint64_t kMostMiB = uint64_t{1} << 20;
    const uint64_t mib = (most + (uint64_t{1} << 20) - 1) >> 20;
    return mib <= kDecoderMemoryMiB ? 0 : static_cast<uint32_t>(std::min(mib, kMostMiB));
  }

  uint32_t threads_;
  uint64_t memory_;
  bool started_ = false;
  lzma_stream s_ = LZMA_STREAM_INIT;
};

}  // namespace

std::unique_ptr<Codec> makeXzCodec(uint32_t threads) {
  // What the threads may take, read before the sandbox's filter forbids it
  // (sysinfo, getrlimit): a quarter of the machine, and a third of the
  // address space the process may have (ulimit -v), which the threads'
  // stacks and the C library's arenas take from too. Past it, fewer threads
  // decode.
  uint64_t memory = lzma_physmem() / 4;
  if (rlimit as{}; ::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    memory = std::min<uint64_t>(memory, as.rlim_cur / 3);
  }
  return std::make_unique<XzCodec>(threads, memory);
}

}  // namespace helper
