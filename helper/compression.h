// Which compressed format an image is in: its name decides, in any letter
// case, and nothing else. A name that promises a format is then held to it
// (the decoder refuses content that is not that format); any other name is
// copied as it is, its content never looked at.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace helper {

enum class Compression : std::uint8_t { Xz, Zstd, Gzip, Bzip2, Zip };

// The format `path` names by its last suffix: .xz, .zst, .gz, .bz2 or .zip,
// whatever their case; nothing for any other name.
std::optional<Compression> compressionByName(std::string_view path);

}  // namespace helper
