// Fuzzes our reading of the one-frame answers of two children: the
// partition table reader's, which libblkid ran in, and the compressor's
// end or failure. A child taken over by a crafted table or by the bytes it
// encodes may send anything. Whatever comes, an end we take is one of the
// forms our children send (a positive multiple of a sector; counts of at
// least 0), and anything else is one line that names the device or image.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "encoder_frames.h"
#include "partitions.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void checkLine(const std::string& message, std::string_view start) {
  check(message.starts_with(start));
  for (const char c : message) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto frame = helper::takeFrame(bytes);
  if (!frame) return 0;
  const helper::FrameHead& head = frame->head;

  if (const auto end = helper::partitionsEndFrom(head, "/dev/sd\x1b")) {
    check(*end > 0 && *end % helper::kPartitionSector == 0 && *end == head.b);
    check(head.type == helper::kPartitionsAnswer && head.a == helper::kPartitionsFound &&
          head.length == 0 && head.c == 0);
  } else {
    checkLine(end.error().message(), "failed to read partitions: /dev/sd\\x1b: ");
  }

  if (helper::isEncodeFailure(head)) {
    check(head.type == helper::kEncodeFailed && head.length == 0);
    checkLine(helper::encodeFailure(head, "/srv/b\n.img.xz").message(), "write failed: ");
  } else if (const auto end = helper::encodedEnd(head)) {
    check(head.type == helper::kEncodedFrame && head.length == 0 && head.c == 0);
    check(end->taken == head.a && end->written == head.b && end->taken >= 0 && end->written >= 0);
  }
  return 0;
}
