// Opening the image: a name ending in .xz, .zst, .gz, .bz2 or .zip, in any
// case, is read decoded (decoded_image.h); every other image is read as it is.
#pragma once

#include <memory>
#include <string>

#include "caller.h"
#include "image.h"
#include "sys.h"

namespace helper {

// Opens `isoPath` for reading with the caller's rights and takes its size;
// for a compressed image, starts its decoder and takes the size it states.
// "failed to open iso: ..." when it cannot be opened or sized, or its decoder
// cannot be started or fails before the size; "failed to open iso: <path>:
// not xz data" (and so on) for a file whose content is not what its name says.
// `checked`: the command will hash the image (Image::startHashing), and a
// compressed file's decoder must then decode only bytes that we hash
// (openDecoded).
Result<std::unique_ptr<Image>> openImage(const std::string& isoPath, const OnBehalf& caller = {},
                                         Syscalls& sys = realSyscalls(), bool checked = false);

}  // namespace helper
