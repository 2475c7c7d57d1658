// Our end of the compressor child (compress.h): a backup's raw bytes handed
// to it in order, and its end (encoder_frames.h) checked against what it
// was handed and what the file holds.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "caller.h"
#include "compression.h"
#include "encoder_frames.h"
#include "error.h"
#include "sandboxed_child.h"
#include "sys.h"

namespace helper {

class EncodedFile {
 public:
  // Starts the child, writing `format` to `file` (opened for writing, the
  // caller's), which messages call `name`. "write failed: ..." when it
  // cannot be started.
  static Result<EncodedFile> start(Compression format, const File& file, std::string name,
                                   const OnBehalf& caller);

  // Hands it the next raw bytes; waits while it is busy. A child that died
  // is told by its own failure or its end.
  Outcome write(std::span<const char> raw);

  // Every raw byte handed: waits for its end, which must account for all
  // of them, and for the bytes `file` holds. "write failed: <name>: ...".
  Outcome finish(const File& file);

 private:
  EncodedFile(SandboxedChild child, File raw, std::string name)
      : child_(std::move(child)), raw_(std::move(raw)), name_(std::move(name)) {}
  // The child's own account once its input is closed: its end, or its
  // failure, or how it ended.
  Result<EncodedEnd> outcome();
  Error failed(const std::string& why) const;

  SandboxedChild child_;
  File raw_;
  std::string name_;
  int64_t handed_ = 0;
};

}  // namespace helper
