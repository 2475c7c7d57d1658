// What the children's executable is told on its command line, after its
// kind's word and its pipe (sandboxed_child.h): numbers only, the
// descriptors it holds by their numbers. Written by us, read by it; a line
// it cannot read is one we never write, and it ends without doing anything.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compression.h"
#include "error.h"
#include "sys.h"

namespace helper {

// A decoder's: the format the image's name promised, the image, its size
// where it has offsets (-1: a pipe), the stream of its bytes we hand it
// (-1: none), the ring (channel.h) and its threads.
struct DecodeArgs {
  Compression format = Compression::Xz;
  int image = -1;
  int64_t bytes = -1;
  int stream = -1;
  int ring = -1;
  uint32_t threads = 1;
};
std::vector<std::string> toArgs(const DecodeArgs& job);
std::optional<DecodeArgs> decodeArgsFrom(std::span<char* const> args);

// An encoder's: the format the image's name asks for, the image file it
// writes in order, the raw bytes we hand it in order, and its threads.
struct EncodeArgs {
  Compression format = Compression::Zstd;
  int output = -1;
  int stream = -1;
  uint32_t threads = 1;
};
std::vector<std::string> toArgs(const EncodeArgs& job);
std::optional<EncodeArgs> encodeArgsFrom(std::span<char* const> args);

// A block map parser's: the memory file holding the map's bytes (sealed).
std::vector<std::string> toMapArgs(int xml);
std::optional<int> mapArgsFrom(std::span<char* const> args);

// A partition table reader's: the drive, opened by us.
std::vector<std::string> toDeviceArgs(int device);
std::optional<int> deviceArgsFrom(std::span<char* const> args);

// A descriptor's number as the command line gives it; nothing for any other
// text.
std::optional<int64_t> numberArg(std::string_view text);

// Ours: a memory file holding `bytes`, sealed against any change, for a
// child to map: "<what>: <reason>" when it cannot be had.
Result<Fd> sealedCopy(std::string_view bytes, std::string_view what);

// In a child: the bytes of the sealed memory file `fd`, mapped read-only;
// the descriptor is closed. Nothing when it is not one sealed against
// change or cannot be mapped. The mapping stays for the process's life.
std::optional<std::string_view> mapSealed(int fd);

}  // namespace helper
