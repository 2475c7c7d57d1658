// bzip2: stream after stream, as bzip2 -d reads them, with the zero padding
// it ignores after the last one (Members).
#include <bzlib.h>

#include "codec.h"

namespace helper {

namespace {

class Bzip2Codec final : public Codec {
 public:
  Bzip2Codec() = default;
  ~Bzip2Codec() override { end(); }
  Bzip2Codec(const Bzip2Codec&) = delete;
  Bzip2Codec& operator=(const Bzip2Codec&) = delete;

  [[nodiscard]] bool signature(std::span<const uint8_t> head) const override {
    return head.size() >= 3 && head[0] == 'B' && head[1] == 'Z' && head[2] == 'h';
  }

  // bzip2 keeps no size anywhere.
  Stated statedSize(Input& /*in*/) override { return {}; }

  Step decode(Input& in, std::span<uint8_t> out) override {
    if (auto outside = members_.between(in)) return *outside;
    const auto input = in.pending();
    const bool ending = input.empty() && in.atEnd();
    // Each stream starts from scratch, where the last one ended.
    if (!started_) {
      b_ = bz_stream{};
      if (BZ2_bzDecompressInit(&b_, 0, 0) != BZ_OK) return Step::failedWith(kNoMemory);
      started_ = true;
    }
    b_.next_in = const_cast<char*>(reinterpret_cast<const char*>(input.data()));
    b_.avail_in = static_cast<unsigned>(input.size());
    b_.next_out = reinterpret_cast<char*>(out.data());
    b_.avail_out = static_cast<unsigned>(out.size());
    const int r = BZ2_bzDecompress(&b_);
    in.take(input.size() - b_.avail_in);
    const size_t made = out.size() - b_.avail_out;
    if (r == BZ_STREAM_END) {
      end();
      members_.ended();
      return {.made = made};
    }
    if (r != BZ_OK) return Step::failedWith(r == BZ_MEM_ERROR ? kNoMemory : kCorrupt, made);
    if (made == 0 && ending) return Step::failedWith(kTruncated);
    return {.made = made};
  }

 private:
  void end() {
    if (started_) (void)BZ2_bzDecompressEnd(&b_);
    started_ = false;
  }

  Members members_;
  bool started_ = false;
  bz_stream b_{};
};

}  // namespace

std::unique_ptr<Codec> makeBzip2Codec(uint32_t /*threads*/) { return std::make_unique<Bzip2Codec>(); }

}  // namespace helper
