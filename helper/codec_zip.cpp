// zip: placeholder until the archive reader lands.
#include "codec.h"

namespace helper {

namespace {

class ZipCodec final : public Codec {
 public:
  [[nodiscard]] bool signature(std::span<const uint8_t> head) const override {
    return head.size() >= 4 && head[0] == 'P' && head[1] == 'K';
  }
  Stated statedSize(Input& /*in*/) override { return {}; }
  Step decode(Input& /*in*/, std::span<uint8_t> /*out*/) override {
    return {.status = Step::Failed, .failure = kUnsupported};
  }
};

}  // namespace

std::unique_ptr<Codec> makeZipCodec() { return std::make_unique<ZipCodec>(); }

}  // namespace helper
