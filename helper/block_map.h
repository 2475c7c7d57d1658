// A block map (.bmap): the XML file an image's build publishes beside it,
// listing the ranges of blocks that hold data, each with its checksum. Only
// those ranges need writing; the rest of the image is free space of its
// file systems, which they never read.
//
// The file is nobody's we trust. It is parsed by a sandboxed child with no
// rights (block_map_parser.h), which sends the fields it found as records,
// codes and numbers, on a pipe; we check every record and the map as a
// whole before any of it is used, word every refusal ourselves, and compute
// the file's own checksum ourselves. Our end of that pipe is here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "caller.h"
#include "digest.h"
#include "error.h"
#include "sys.h"

namespace helper {

// The largest block map read: the map of a large, fragmented image is a few
// MiB; anything past this is refused unread.
inline constexpr int64_t kMostBlockMapBytes = 16 << 20;

struct MappedRange {
  int64_t first = 0;  // the first block, counted from 0
  int64_t last = 0;   // the last block, inclusive
  std::string checksum;  // raw bytes, hashSize(BlockMap::checksumType) of them
};

struct BlockMap {
  int64_t imageSize = 0;    // bytes
  int64_t blockSize = 0;    // bytes
  int64_t blocksCount = 0;  // ceil(imageSize / blockSize)
  int64_t mappedBlocks = 0;  // the ranges' blocks, all told
  HashType checksumType = HashType::Sha256;
  std::vector<MappedRange> ranges;  // sorted, apart, inside blocksCount

  // A range's bytes in the image, [begin, end): its last block may be short,
  // where the image ends.
  [[nodiscard]] int64_t begin(const MappedRange& r) const { return r.first * blockSize; }
  [[nodiscard]] int64_t end(const MappedRange& r) const;
  // The bytes of all ranges.
  [[nodiscard]] int64_t mappedBytes() const;
};

// Opens `path` with the caller's rights, parses it in a sandboxed child and
// checks what comes back. Errors read "failed to open bmap: <path>: <why>"
// (or "failed to open bmap: open <path>: <reason>" and the like).
Result<BlockMap> readBlockMap(const std::string& path, const OnBehalf& caller = {},
                              Syscalls& sys = realSyscalls());

// expat's words for its error `code`, as a parser's refusal carries it;
// nothing for a code it has no words for.
std::optional<std::string_view> xmlErrorReason(int64_t code);

// Our end of the parser's pipe, exposed for the tests and the fuzz target
// (the parser's end is parseBlockMapRecords): checks the records the child
// sent, against `file` (the file's bytes, as we read them ourselves, for its
// own checksum and the lines a refusal may point at). The error is the
// reason alone ("ranges overlap at block 12"), without the file's name.
Result<BlockMap> checkBlockMapRecords(std::string_view records, std::string_view file);

}  // namespace helper
