#include "compression.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace helper {

namespace {

struct Named {
  std::string_view suffix;
  Compression format;
};

constexpr std::array<Named, 5> kNamed{{
    {".xz", Compression::Xz},
    {".zst", Compression::Zstd},
    {".gz", Compression::Gzip},
    {".bz2", Compression::Bzip2},
    {".zip", Compression::Zip},
}};

bool endsWithFolded(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::ranges::equal(text.substr(text.size() - suffix.size()), suffix, [](char a, char b) {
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

}  // namespace helper
