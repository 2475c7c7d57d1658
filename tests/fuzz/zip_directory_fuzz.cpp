// Fuzzes the central directory's hand-read records: the input is an
// archive's tail, a record or a descriptor as a hostile archive may write
// them. Whatever comes, nothing is read outside the bytes there are (the
// sanitizers stop at the first such read), and what is found stays inside
// them: a directory located within the file, a record no longer than its
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "zip_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  if (const auto length = helper::centralLength(input); length && *length < helper::kCentralFixed) {
    __builtin_trap();
  }
  if (const auto entry = helper::parseCentral(input)) {
    (void)helper::isDirectoryEntry(*entry);
    (void)helper::kindByAttributes(*entry);
    (void)helper::checkDescriptor(input.subspan(std::min<size_t>(size, helper::kCentralFixed)), *entry);
  }
  const helper::ReadAt readAt = [input](int64_t at, std::span<uint8_t> into) {
    if (at < 0 || static_cast<uint64_t>(at) > input.size() || into.size() > input.size() - static_cast<size_t>(at)) {
      return false;
    }
    if (!into.empty()) std::memcpy(into.data(), input.data() + at, into.size());
    return true;
  };
  const auto fileSize = static_cast<int64_t>(size);
  if (const auto place = helper::locateDirectory(readAt, fileSize)) {
    if (place->start < 0 || place->start > fileSize || place->shift < 0 ||
        place->bytes > static_cast<uint64_t>(fileSize - place->start)) {
      __builtin_trap();
    }
    if (const auto file = helper::firstFile(readAt, *place)) {
      (void)helper::dataStart(readAt, place->shift + static_cast<int64_t>(file->localOffset & 0xFFFFFFFF));
    }
  }
  return 0;
}
