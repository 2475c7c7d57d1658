// Hex digits to bytes, apart from the digests (digest.h): the block map's
// parser child reads checksums as text and links nothing of libcrypto.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace helper {

// The bytes hex digits stand for, in either letter case; nothing for an odd
// count or any other text.
std::optional<std::string> parseHex(std::string_view text);

}  // namespace helper
