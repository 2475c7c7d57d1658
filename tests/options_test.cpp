// The words after a command's positional ones: today's forms keep their
// meaning, and a word meant as an option is never ignored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace {

const std::string kHex = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

struct OptionsCase {
  std::string command;
  std::vector<std::string> words;
  // "format=<0|1> sha256=<hex or none>[ bmap=<file>]", or the usage line
  std::string expected;
  friend void PrintTo(const OptionsCase& c, std::ostream* os) {
    *os << c.command;
    for (const auto& w : c.words) *os << " '" << w << "'";
  }
};

std::string also(const helper::Options& o) {
  std::string out;
  for (const auto& device : o.also) out += " also=" + device;
  return out;
}

std::string describe(const helper::Result<helper::Options>& r) {
  if (!r) return r.error().message();
  return std::string("format=") + (r->format ? "1" : "0") +
         " sha256=" + (r->sha256 ? helper::hex(*r->sha256) : "none") +
         (r->bmap ? " bmap=" + *r->bmap : "") + (r->verify ? " verify" : "") + also(*r);
}

class ParseOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(ParseOptions, ReadsTheWordsAfterThePositionalOnes) {
  std::vector<const char*> words;
  for (const auto& w : GetParam().words) words.push_back(w.c_str());
  EXPECT_EQ(describe(helper::parseOptions(GetParam().command, words)), GetParam().expected);
}

// What 15 devices after the operand's read as.
std::string alsoTimes(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += " also=/dev/b";
  return out;
}

const std::string kLower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

INSTANTIATE_TEST_SUITE_P(
    Options, ParseOptions,
    ::testing::Values(
        // --also=, once for each more device, up to 16 in all; never empty,
        // and never with --verify.
        OptionsCase{"burn", {"--format", "--also=/dev/b", "--sha256=" + kHex, "--also=/dev/c"},
                    "format=1 sha256=" + kLower + " also=/dev/b also=/dev/c"},
        OptionsCase{"verify", {"--also=/dev/b"}, "format=0 sha256=none also=/dev/b"},
        OptionsCase{"burn", {"--also="}, "usage: --also= takes a device (16 in all at most), not --also="},
        OptionsCase{"burn", {"--also"}, "usage: --also= takes a device (16 in all at most), not --also"},
        OptionsCase{"burn", {"--also=/dev/b", "--format"}, "usage: --format must come before --also="},
        OptionsCase{"burn", {"--also=/dev/b", "--verify"}, "usage: --verify does not go with --also="},
        OptionsCase{"burn", std::vector<std::string>(15, "--also=/dev/b"),
                    "format=0 sha256=none" + alsoTimes(15)},
        OptionsCase{"burn", std::vector<std::string>(16, "--also=/dev/b"),
                    "usage: --also= takes a device (16 in all at most), not --also=/dev/b"},
        // Today's forms.
        OptionsCase{"burn", {}, "format=0 sha256=none"},
        OptionsCase{"burn", {"--format"}, "format=1 sha256=none"},
        OptionsCase{"burn", {"extra", "--format"}, "format=0 sha256=none"},
        OptionsCase{"burn", {"--format", "extra"}, "format=1 sha256=none"},
        OptionsCase{"burn", {"--format", "--format"}, "format=1 sha256=none"},
        OptionsCase{"burn", {"extra", "--FORMAT"}, "format=0 sha256=none"},
        OptionsCase{"verify", {"--format"}, "format=0 sha256=none"},
        OptionsCase{"verify", {"--FORMAT"}, "format=0 sha256=none"},
        // --verify, newer, counts anywhere, and --format still counts right
        // after it; verify takes no --verify.
        OptionsCase{"burn", {"--verify"}, "format=0 sha256=none verify"},
        OptionsCase{"burn", {"--format", "--verify"}, "format=1 sha256=none verify"},
        OptionsCase{"burn", {"--verify", "--format"}, "format=1 sha256=none verify"},
        OptionsCase{"burn", {"extra", "--verify", "--format"}, "format=0 sha256=none verify"},
        OptionsCase{"burn", {"--sha256=" + kHex, "--verify", "--bmap=m"},
                    "format=0 sha256=" + kLower + " bmap=m verify"},
        OptionsCase{"burn", {"--verify", "--sha256=" + kHex, "--format"},
                    "usage: --format must come before --sha256="},
        OptionsCase{"verify", {"--verify"}, "format=0 sha256=none"},
        // The digest, in either case, after --format or alone, after an
        // ignored word too.
        OptionsCase{"burn", {"--sha256=" + kHex}, "format=0 sha256=" + kLower},
        OptionsCase{"burn", {"--format", "--sha256=" + kHex}, "format=1 sha256=" + kLower},
        OptionsCase{"burn", {"extra", "--sha256=" + kHex}, "format=0 sha256=" + kLower},
        OptionsCase{"burn", {"--sha256=" + kHex, "extra"}, "format=0 sha256=" + kLower},
        OptionsCase{"verify", {"--sha256=" + kHex}, "format=0 sha256=" + kLower},
        // Malformed, twice, or --format after it.
        OptionsCase{"burn", {"--sha256=" + kHex.substr(1)},
                    "usage: --sha256= takes 64 hex digits, not --sha256=" + kHex.substr(1)},
        OptionsCase{"burn", {"--sha256=" + kHex + "0"},
                    "usage: --sha256= takes 64 hex digits, not --sha256=" + kHex + "0"},
        OptionsCase{"verify", {"--sha256=g" + kHex.substr(1)},
                    "usage: --sha256= takes 64 hex digits, not --sha256=g" + kHex.substr(1)},
        OptionsCase{"burn", {"--sha256="}, "usage: --sha256= takes 64 hex digits, not --sha256="},
        OptionsCase{"burn", {"--sha256"}, "usage: --sha256= takes 64 hex digits, not --sha256"},
        OptionsCase{"burn", {"--sha256", kHex}, "usage: --sha256= takes 64 hex digits, not --sha256"},
        OptionsCase{"burn", {"--sha256=\n"}, "usage: --sha256= takes 64 hex digits, not --sha256=\\n"},
        OptionsCase{"burn", {"--sha256=" + kHex, "--sha256=" + kHex}, "usage: --sha256= given twice"},
        OptionsCase{"verify", {"--sha256=" + kHex, "--sha256=x"}, "usage: --sha256= given twice"},
        OptionsCase{"burn", {"--sha256=" + kHex, "--format"},
                    "usage: --format must come before --sha256="},
        // The block map: any file name, in any order with the digest, never
        // empty, never twice, never before --format.
        OptionsCase{"burn", {"--bmap=x.bmap"}, "format=0 sha256=none bmap=x.bmap"},
        OptionsCase{"verify", {"--bmap=a=b"}, "format=0 sha256=none bmap=a=b"},
        OptionsCase{"burn", {"--format", "--bmap=x", "--sha256=" + kHex},
                    "format=1 sha256=" + kLower + " bmap=x"},
        OptionsCase{"verify", {"--sha256=" + kHex, "--bmap=x"}, "format=0 sha256=" + kLower + " bmap=x"},
        OptionsCase{"burn", {"--bmap="}, "usage: --bmap= takes a file, not --bmap="},
        OptionsCase{"burn", {"--bmap", "x.bmap"}, "usage: --bmap= takes a file, not --bmap"},
        OptionsCase{"burn", {"--bmapx"}, "usage: --bmap= takes a file, not --bmapx"},
        OptionsCase{"verify", {"--bmap=x", "--bmap=x"}, "usage: --bmap= given twice"},
        OptionsCase{"burn", {"--bmap=x", "--format"}, "usage: --format must come before --bmap="},
        // An option's name in another letter case is a front end that meant
        // it, where the option itself would count.
        OptionsCase{"burn", {"--SHA256=" + kHex},
                    "usage: --sha256= is written in lower case, not --SHA256=" + kHex},
        OptionsCase{"verify", {"extra", "--Bmap=x"}, "usage: --bmap= is written in lower case, not --Bmap=x"},
        OptionsCase{"burn", {"--FORMAT"}, "usage: --format is written in lower case, not --FORMAT"},
        OptionsCase{"burn", {"--bmap=x", "--Format"}, "usage: --format is written in lower case, not --Format"},
        // Not an option of these commands: ignored as any unknown word.
        OptionsCase{"format", {"--sha256=x"}, "format=0 sha256=none"},
        OptionsCase{"format", {"--bmap=x"}, "format=0 sha256=none"},
        // A command is taken by its whole name in an option's list, never by a
        // part of one.
        OptionsCase{"verif", {"--sha256=x"}, "format=0 sha256=none"},
        OptionsCase{"burn|verify", {"--bmap="}, "format=0 sha256=none"},
        OptionsCase{"", {"--bmap="}, "format=0 sha256=none"},
        OptionsCase{"format", {"--SHA256=x"}, "format=0 sha256=none"}));

}  // namespace
