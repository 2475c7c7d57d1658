// What the compressor child (compress.h) tells us of itself, both ends: the
// two frames it may send on its pipe, sent in the child, and checked and
// worded by us (encoded_file.h). Nothing it sends reaches the user as text:
// a failure is a code and an errno, worded here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error.h"
#include "sandboxed_child.h"

namespace helper {

// The frames, with no payload and 0 in every field a type does not use:
//   kEncodedFrame  its end: a: the raw bytes it took; b: the bytes it wrote
//   kEncodeFailed  a: what failed (EncodeFailure); b: the errno of a read
//                  or a write, else 0
enum EncodeFrame : uint8_t { kEncodedFrame = 1, kEncodeFailed };
enum EncodeFailure : uint8_t { kEncodeReadError = 1, kEncodeWriteError, kEncoderError };

// In the child: its end, or its failure; either ends the process.
[[noreturn]] void sendEncoded(int out, int64_t taken, int64_t written);
[[noreturn]] void sendEncodeFailed(int out, EncodeFailure what, int err = 0);

// Ours: whether `frame` is a failure the child sent.
bool isEncodeFailure(const FrameHead& frame);

// Ours: how anything the compressor did wrong with the image `name` is
// told: "write failed: <name>: <why>".
Error compressorFailed(const std::string& name, const std::string& why);

// Ours: a failure frame worded for the image `name`: "write failed: write
// <name>: <reason>" for its write, "write failed: <name>: the compressor
// could not read its input: <reason>", "...: the compressor failed", and
// "...: the compressor sent a failure it does not have" for anything else.
Error encodeFailure(const FrameHead& frame, const std::string& name);

// Ours: the child's end, where `frame` is one: what it took and wrote, each
// at least 0.
struct EncodedEnd {
  int64_t taken = 0;
  int64_t written = 0;
};
std::optional<EncodedEnd> encodedEnd(const FrameHead& frame);

}  // namespace helper
