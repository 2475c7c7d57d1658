// Why a decoder gives up, and the one place a decoder's failure is worded.
// The decoder child sends only a code and a number (channel.h); the codecs
// fail with these codes; we word the message ourselves, so that nothing the
// child sends can end up in it as text. A child that could not give up its
// rights sends nothing: how it ended tells (sandboxed_child.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "compression.h"

namespace helper {

// Why the child gave up.
enum Failure : uint8_t {
  kCorrupt = 1,  // compressed data is corrupt
  kTruncated,    // unexpected end of compressed data
  kNoMemory,     // not enough memory to decompress
  kUnsupported,  // unsupported compression options
  kReadError,    // reading the image failed; the detail is the errno
  kNotFormat,    // the content is not the format the image's name says
  kFileCount,    // an archive holds other than one file; the detail is how many
  kInconsistent,  // an archive's headers disagree; the detail is an Inconsistency
  kNotRegular,    // an archive's one file is not a regular file; the detail is a FileKind
  kTooLarge,      // decoding needs more memory than allowed; the detail is how many MiB
};

// What kInconsistent found.
enum Inconsistency : uint8_t {
  kSizesDisagree = 0,  // the local header, central directory or data descriptor on the size
  kOtherWarning,       // any other warning of the archive's reader on the entry
};

// What kNotRegular found in the archive's one entry.
enum FileKind : uint8_t {
  kSymlink = 1,
  kCharDevice,
  kBlockDevice,
  kSocket,
  kFifo,
  kDirectoryMode,  // a file whose mode bits say directory, without a name ending in "/"
};

// What corrupt data is told as, by the decoder's code and by the reader of
// what it sends when the data breaks its own stated size.
inline constexpr std::string_view kCorruptReason = "compressed data is corrupt";

// The most memory a decoder may take: enough for what the tools' strongest
// settings make (xz -9e with any threads, zstd --ultra -22 and --long=27,
// each well under 256 MiB), and little enough to leave a small machine room.
// Applied through each library's own limit; a file that needs more is
// refused before the device is touched.
inline constexpr uint64_t kDecoderMemoryMiB = 1024;
inline constexpr uint64_t kDecoderMemory = kDecoderMemoryMiB << 20;

// The reason a failure is told with, after "read <image>: " or, for a
// refusal, "<image>: ": "compressed data is corrupt", "not xz data" (for an
// image named for `format`), "the archive holds 2 files; one image
// expected". Nothing for a code and detail that no decoder of ours sends.
std::optional<std::string> describeFailure(int64_t code, int64_t detail, Compression format);

}  // namespace helper
