#include "image.h"

#include <fcntl.h>

namespace helper {

Result<Image> openImage(const std::string& isoPath, const OnBehalf& caller, Syscalls& sys) {
  auto file = openAs(caller, isoPath, O_RDONLY, sys);
  if (!file) return std::unexpected(file.error().wrap("failed to open iso"));
  auto size = file->size();
  if (!size) return std::unexpected(size.error());
  return Image{std::move(*file), *size};
}

}  // namespace helper
