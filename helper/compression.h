// Which compressed format an image is in: its name decides, in any letter
// case, and nothing else. A name that promises a format is then held to it
// (the decoder refuses content that is not that format); any other name is
// copied as it is, its content never looked at.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Every compressed format, a row each: its name in Compression, the suffix
// that names an image of it (in any letter case), what its content is
// called when an image so named holds something else ("not xz data"), and
// the function that makes its codec (codec.h), one codec_<format>.cpp of its
// own. A new format is its codec module and one row here; each use of the
// table (the names, the suffixes, the codecs) takes the columns it needs.
#define QUILMORA_COMPRESSIONS(row)                 \
  row(Xz, ".xz", "xz data", makeXzCodec)           \
  row(Zstd, ".zst", "zstd data", makeZstdCodec)    \
  row(Gzip, ".gz", "gzip data", makeGzipCodec)     \
  row(Bzip2, ".bz2", "bzip2 data", makeBzip2Codec) \
  row(Zip, ".zip", "a zip archive", makeZipCodec)

namespace helper {

enum class Compression : std::uint8_t {
#define QUILMORA_COMPRESSION_NAME(name, suffix, content, make) name,
  QUILMORA_COMPRESSIONS(QUILMORA_COMPRESSION_NAME)
#undef QUILMORA_COMPRESSION_NAME
};

// The format `path` names by its last suffix (.xz, .zst, .gz, .bz2, .zip),
// whatever its case; nothing for any other name.
std::optional<Compression> compressionByName(std::string_view path);

// What content of `format` is called: "xz data", "a zip archive".
std::string_view contentName(Compression format);

}  // namespace helper
