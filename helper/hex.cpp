/*
 * Decodes text two digits at a time into a string sized beforehand, dropping it all at the first
 * bad digit.
 */
#include "hex.h"

namespace helper {

std::optional<std::string> parseHex(std::string_view text) {
  // Empty text passes, and gives an empty string rather than nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167.
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace helper
