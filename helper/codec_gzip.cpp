// gzip: member after member, as gzip -d reads them, with the zero padding
// it ignores after the last one (Members).
#include <zlib.h>

#include "codec.h"

namespace helper {

namespace {

class GzipCodec final : public Codec {
 public:
  GzipCodec() = default;
  ~GzipCodec() override {
    if (started_) (void)inflateEnd(&z_);
  }
  GzipCodec(const GzipCodec&) = delete;
  GzipCodec& operator=(const GzipCodec&) = delete;

  [[nodiscard]] bool signature(std::span<const uint8_t> head) const override {
    return head.size() >= 2 && head[0] == 0x1F && head[1] == 0x8B;
  }

  // Only the last four bytes of the last member say anything of the size,
  // and only modulo 4 GiB: nothing is stated.
  Stated statedSize(Input& /*in*/) override { return {}; }

  Step decode(Input& in, std::span<uint8_t> out) override {
    if (auto outside = members_.between(in)) return *outside;
    const auto input = in.pending();
    const bool ending = input.empty() && in.atEnd();
    if (!started_) {
      // 16: a gzip wrapper, no other.
      if (inflateInit2(&z_, 15 + 16) != Z_OK) return Step::failedWith(kNoMemory);
      started_ = true;
    }
    z_.next_in = const_cast<Bytef*>(input.data());
    z_.avail_in = static_cast<uInt>(input.size());
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    const int r = inflate(&z_, Z_NO_FLUSH);
    in.take(input.size() - z_.avail_in);
    const size_t made = out.size() - z_.avail_out;
    // Reset at once: the next member, if any, starts from scratch.
    if (r == Z_STREAM_END) {
      members_.ended();
      (void)inflateReset(&z_);
    }
    if (r == Z_STREAM_END || r == Z_OK || (r == Z_BUF_ERROR && !ending)) return {.made = made};
    return Step::failedWith(r == Z_BUF_ERROR ? kTruncated : r == Z_MEM_ERROR ? kNoMemory : kCorrupt,
                            made);
  }

 private:
  Members members_;
  bool started_ = false;
  z_stream z_{};
};

}  // namespace

std::unique_ptr<Codec> makeGzipCodec(uint32_t /*threads*/) { return std::make_unique<GzipCodec>(); }

}  // namespace helper
