/*
 * Builds an array from the rows of the format table and searches it by file name suffix or by
 * format.
 */
#include "compression.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace helper {

namespace {

struct Named {
  Compression format;
  std::string_view suffix;
  std::string_view content;
};

constexpr std::array kNamed{
#define QUILMORA_COMPRESSION_NAMED(name, suffix, content, make) \
  Named{Compression::name, suffix, content},
    QUILMORA_COMPRESSIONS(QUILMORA_COMPRESSION_NAMED)
#undef QUILMORA_COMPRESSION_NAMED
};

bool endsWithFolded(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::ranges::equal(text.substr(text.size() - suffix.size()), suffix, [](char a, char b) {
    // Only the name's letter is lowered, so the table's suffixes must be lower case: "A.XZ"
    // matches ".xz". The cast keeps negative chars out of tolower.
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

}  // namespace

std::optional<Compression> compressionByName(std::string_view path) {
  for (const Named& n : kNamed) {
    if (endsWithFolded(path, n.suffix)) return n.format;
  }
  return std::nullopt;
}

std::string_view contentName(Compression format) {
  // The search finds every named format, since enum and array come from the same rows.
  return std::ranges::find(kNamed, format, &Named::format)->content;
}

}  // namespace helper
