/*
 * Sends the compressor child's last frame and, on the parent's side, checks such a frame and words
 * it. Each sender ends the process after its frame, so a child reports either its end or a
 * failure, not both. The parent asks isEncodeFailure() first, and takes counts from encodedEnd()
 * otherwise.
 */
#include "encoder_frames.h"

namespace helper {

namespace {

// An errno a system could give: anything else is not one.
bool knownErrno(int64_t err) { return err > 0 && err < 4096; }

}  // namespace

void sendEncoded(int out, int64_t taken, int64_t written) {
  sendFrame(out, kEncodedFrame, taken, written);
  endChild(kChildDone);
}

void sendEncodeFailed(int out, EncodeFailure what, int err) {
  sendFrame(out, kEncodeFailed, what, err);
  endChild(kChildFailed);
}

Error compressorFailed(const std::string& name, const std::string& why) {
  return Error("write failed: " + printable(name) + ": " + why);
}

bool isEncodeFailure(const FrameHead& frame) {
  return frame.type == kEncodeFailed && frame.length == 0;
}

Error encodeFailure(const FrameHead& frame, const std::string& name) {
  const auto failed = [&](const std::string& why) { return compressorFailed(name, why); };
  const int64_t err = frame.b;
  if (isEncodeFailure(frame) && frame.c == 0) {
    switch (frame.a) {
      case kEncodeWriteError:
        // The range is checked on the 64-bit value, before the cast: 4294967301 cut to a 32-bit
        // int would pass for errno 5.
        if (knownErrno(err)) return fileError("write", name, static_cast<int>(err)).wrap("write failed");
        break;
      case kEncodeReadError:
        if (knownErrno(err)) {
          return failed("the compressor could not read its input: " + describeErrno(static_cast<int>(err)));
        }
        break;
      case kEncoderError:
        if (err == 0) return failed("the compressor failed");
        break;
      default:
        break;
    }
  }
  // Reached by an unknown code and by a known one whose fields do not fit it, such as a read error
  // with errno 0.
  return failed("the compressor sent a failure it does not have");
}

std::optional<EncodedEnd> encodedEnd(const FrameHead& frame) {
  if (frame.type != kEncodedFrame || frame.length != 0 || frame.c != 0 || frame.a < 0 ||
      frame.b < 0) {
    return std::nullopt;
  }
  return EncodedEnd{frame.a, frame.b};
}

}  // namespace helper
