// The parent's side of a compressed image: the decoder child it starts and
// owns, and the data that child sends back, checked before it is trusted.
#pragma once

#include <memory>

#include "caller.h"
#include "compression.h"
#include "image.h"
#include "sys.h"

namespace helper {

// Starts the decoder of `image` (already opened with the caller's rights,
// `size` bytes as File::size() gave them) and waits for the size it states. "decompress <path>: <reason>" if it
// cannot start, "<path>: not xz data" and the like for content that is not
// `format`, "read <path>: <reason>" for a decoder that fails that early.
// With `checked` (the image will be hashed: Image::startHashing), a file
// with offsets reaches the decoder only through us, read once and hashed
// as it goes, so that its digest is that of the very bytes decoded.
Result<std::unique_ptr<Image>> openDecoded(File image, int64_t size, Compression format,
                                           const OnBehalf& caller, bool checked = false);

}  // namespace helper
