#include "decoder_failure.h"

#include <array>
#include <string_view>

#include "error.h"

namespace helper {

std::optional<std::string> describeFailure(int64_t code, int64_t detail, Compression format) {
  const auto plain = [detail](std::string_view text) -> std::optional<std::string> {
    if (detail != 0) return std::nullopt;
    return std::string(text);
  };
  switch (code) {
    case kCorrupt: return plain(kCorruptReason);
    case kTruncated: return plain("unexpected end of compressed data");
    case kNoMemory: return plain("not enough memory to decompress");
    case kUnsupported: return plain("unsupported compression options");
    case kNotFormat: return plain("not " + std::string(contentName(format)));
    case kReadError:
      // Errors numbers are small and positive; nothing else is one.
      if (detail <= 0 || detail >= 4096) return std::nullopt;
      return describeErrno(static_cast<int>(detail));
    case kFileCount:
      // One file is what is asked for: it is no failure.
      if (detail < 0 || detail == 1) return std::nullopt;
      return "the archive holds " + std::to_string(detail) + " files; one image expected";
    case kInconsistent:
      if (detail == kSizesDisagree) return "the archive's headers disagree on the image's size";
      if (detail == kOtherWarning) return "the archive's headers are inconsistent";
      return std::nullopt;
    case kNotRegular: {
      static constexpr std::array<std::string_view, 7> kKinds{
          "", "a symbolic link", "a character device", "a block device", "a socket", "a FIFO",
          "a directory by its mode"};
      if (detail < kSymlink || detail > kDirectoryMode) return std::nullopt;
      return "the archive's file is " + std::string(kKinds[static_cast<size_t>(detail)]) +
             ", not a regular file";
    }
    case kTooLarge:
      // A need that could not be counted (the blocks of a pipe have gone by).
      if (detail == 0) {
        return "needs more than the " + std::to_string(kDecoderMemoryMiB) +
               " MiB of memory allowed to decode";
      }
      // Only a need past the limit is a refusal; a terabyte is past any file.
      if (detail <= static_cast<int64_t>(kDecoderMemoryMiB) || detail > (int64_t{1} << 20)) {
        return std::nullopt;
      }
      return "needs " + std::to_string(detail) + " MiB of memory to decode, more than the " +
             std::to_string(kDecoderMemoryMiB) + " MiB allowed";
    default: return std::nullopt;
  }
}

}  // namespace helper
