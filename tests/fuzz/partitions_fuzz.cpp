// Fuzzes our reading of the partition table reader's answer, the one frame
// a child that libblkid ran in sends: a child taken over by a crafted table
// may send anything. Whatever comes, an end we take is a positive multiple
// of a sector from a frame of the one form our child sends, and anything
// else is one line that names the device.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "partitions.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto frame = helper::takeFrame(bytes);
  if (!frame) return 0;
  const helper::FrameHead& head = frame->head;
  const auto end = helper::partitionsEndFrom(head, "/dev/sd\x1b");
  if (end) {
    check(*end > 0 && *end % helper::kPartitionSector == 0 && *end == head.b);
    check(head.type == helper::kPartitionsAnswer && head.a == helper::kPartitionsFound &&
          head.length == 0 && head.c == 0);
    return 0;
  }
  const std::string& message = end.error().message();
  check(message.starts_with("failed to read partitions: /dev/sd\\x1b: "));
  for (const char c : message) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  return 0;
}
