#include "compression.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace helper {

namespace {

struct Named {
  std::string_view suffix;
  Compression format;
  std::string_view refusal;
};

constexpr std::array<Named, 5> kNamed{{
    {".xz", Compression::Xz, "not xz data"},
    {".zst", Compression::Zstd, "not zstd data"},
    {".gz", Compression::Gzip, "not gzip data"},
    {".bz2", Compression::Bzip2, "not bzip2 data"},
    {".zip", Compression::Zip, "not a zip archive"},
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

std::string_view notThisFormat(Compression format) {
  for (const Named& n : kNamed) {
    if (n.format == format) return n.refusal;
  }
  return {};
}

}  // namespace helper
