// The options after a command's positional words: which words are options,
// where each may stand, and what a malformed one is called. One table
// (options.cpp) holds them all, so that a new option is one more row.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "digest.h"
#include "error.h"

namespace helper {

struct Options {
  bool format = false;            // burn --format
  bool verify = false;            // burn --verify: the device read back in the same pass
  std::optional<Digest> sha256;   // --sha256=<64 hex digits>
  std::optional<std::string> bmap;  // --bmap=<file>: the image's block map
  std::vector<std::string> also;  // --also=<device>, each: more devices, from the same read
  bool partitions = false;  // backup --size=partitions: up to the end of the last partition

  // Whether an option asks for work only a sandboxed child does: a block
  // map parsed, a partition table read. (A compressed image is the image's
  // name's, not an option's.)
  [[nodiscard]] bool startsChild() const { return bmap.has_value() || partitions; }
};

// How many devices one command may work on, the operand's and the --also=
// ones together.
inline constexpr size_t kMostDevices = 16;

// Reads the words after `command`'s positional ones. The forms that came
// before any option with a value keep their meaning: "--format" counts only
// as the first of these words (or after "--verify" alone), and a word that
// is no option is ignored. "--verify", newer, counts wherever it stands. A
// word meant as an option with a value ("--sha256", "--sha256=...") is
// never ignored: a malformed one, one given twice, or "--format" after it
// fails with its own "usage: ..." line, so that a front end that asked for
// a check never gets a command without it. Nor is an option's name in
// another letter case ("--SHA256=...", "--FORMAT" where "--format" would
// count): "usage: --sha256= is written in lower case, not <word>".
// "--also=<device>" may be given again, up to kMostDevices devices in all;
// it does not go with "--verify" ("usage: --verify does not go with
// --also=").
Result<Options> parseOptions(std::string_view command, std::span<const char* const> words);

}  // namespace helper
