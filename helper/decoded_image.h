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
Result<std::unique_ptr<Image>> openDecoded(File image, int64_t size, Compression format,
                                           const OnBehalf& caller);

}  // namespace helper
