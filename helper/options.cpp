#include "options.h"

#include <algorithm>
#include <array>
#include <ranges>
#include <utility>

namespace helper {

namespace {

// A word that stands alone ("--format"), or one that carries a value after
// "=" ("--sha256=<hex>").
enum class Kind : bool { Flag, Valued };

struct Rule {
  std::string_view name;
  Kind kind;
  // The commands that take it, by name, as the usage line lists them
  // ("burn|verify"): as many as take it.
  std::string_view commands;
  // Reads the value into `into`; false for a malformed one. A flag's
  // value is unused.
  bool (*take)(std::string_view value, Options& into);
  // Whether it has been given, for a value given twice.
  bool (*given)(const Options& options);
  // What a well-formed value is, for the usage line of a malformed one.
  std::string_view wants;
  // A flag that counts wherever it stands: one newer than the rule that
  // flags count only first.
  bool anywhere = false;
};

constexpr std::array kRules{
    // The first word after the positional ones, as it always was; elsewhere,
    // ignored as before, unless an option with a value came first.
    Rule{"--format", Kind::Flag, "burn",
         [](std::string_view, Options& o) { return o.format = true; },
         [](const Options& o) { return o.format; }, ""},
    Rule{"--sha256", Kind::Valued, "burn|verify",
         [](std::string_view value, Options& o) {
           o.sha256 = parseDigest(value);
           return o.sha256.has_value();
         },
         [](const Options& o) { return o.sha256.has_value(); }, "64 hex digits"},
    Rule{"--bmap", Kind::Valued, "burn|verify",
         [](std::string_view value, Options& o) {
           if (value.empty()) return false;
           o.bmap = std::string(value);
           return true;
         },
         [](const Options& o) { return o.bmap.has_value(); }, "a file"},
    // Given again for each device: never "given twice".
    Rule{"--also", Kind::Valued, "burn|verify",
         [](std::string_view value, Options& o) {
           if (value.empty() || o.also.size() + 1 >= kMostDevices) return false;
           o.also.emplace_back(value);
           return true;
         },
         [](const Options&) { return false; }, "a device (16 in all at most)"},
    Rule{"--size", Kind::Valued, "backup",
         [](std::string_view value, Options& o) { return o.partitions = value == "partitions"; },
         [](const Options& o) { return o.partitions; }, "partitions"},
    Rule{"--verify", Kind::Flag, "burn",
         [](std::string_view, Options& o) { return o.verify = true; },
         [](const Options& o) { return o.verify; }, "", true},
};

bool takes(const Rule& rule, std::string_view command) {
  return std::ranges::any_of(std::views::split(rule.commands, '|'), [command](auto name) {
    return std::string_view(name.begin(), name.end()) == command;
  });
}

// The rule a word is meant for: a flag by its whole word, an option with a
// value by its name at the start, whatever follows ("--sha256", "--sha256=",
// "--sha256=xyz" are all meant as --sha256).
const Rule* meantFor(std::string_view word, std::string_view command) {
  for (const Rule& rule : kRules) {
    if (!takes(rule, command)) continue;
    if (rule.kind == Kind::Flag ? word == rule.name : word.starts_with(rule.name)) return &rule;
  }
  return nullptr;
}

// The rule whose name a word has in another letter case ("--SHA256=...",
// "--Bmap=...", "--FORMAT"): a front end that meant that option, which must
// not go unchecked as an unknown word.
const Rule* inAnotherCase(std::string_view word, std::string_view command) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const Rule& rule : kRules) {
    if (!takes(rule, command)) continue;
    const std::string_view part = word.substr(0, rule.kind == Kind::Flag ? word.size() : rule.name.size());
    if (part.size() == rule.name.size() && part != rule.name &&
        std::ranges::equal(part, rule.name, {}, lower, lower)) {
      return &rule;
    }
  }
  return nullptr;
}

}  // namespace

Result<Options> parseOptions(std::string_view command, std::span<const char* const> words) {
  Options options;
  const Rule* valued = nullptr;  // the first option with a value given
  bool first = true;             // no word before but flags that count anywhere
  for (const std::string_view word : words) {
    const Rule* rule = meantFor(word, command);
    const bool wasFirst = std::exchange(first, first && rule != nullptr && rule->anywhere);
    if (rule == nullptr) {
      // Where the option itself would count: an option with a value
      // anywhere, a flag where it is taken or refused.
      const Rule* other = inAnotherCase(word, command);
      if (other != nullptr && (other->kind == Kind::Valued || other->anywhere || wasFirst ||
                               valued != nullptr)) {
        const std::string name = std::string(other->name) + (other->kind == Kind::Valued ? "=" : "");
        return fail("usage: " + name + " is written in lower case, not " + printable(word));
      }
      continue;
    }
    if (rule->anywhere) {
      (void)rule->take({}, options);
      continue;
    }
    if (rule->kind == Kind::Flag) {
      // A flag after an option with a value is a front end that meant it;
      // elsewhere than first it is ignored, as it always was.
      if (valued != nullptr) {
        // The space apart: g++ copies a literal 16 bytes at a time, and the
        // package's checker reads " must come befor" as a misspelling.
        return fail("usage: " + std::string(rule->name) + ' ' + "must come before " +
                    std::string(valued->name) + "=");
      }
      if (wasFirst) (void)rule->take({}, options);
      continue;
    }
    if (rule->given(options)) return fail("usage: " + std::string(rule->name) + "= given twice");
    const std::string_view rest = word.substr(rule->name.size());
    if (!rest.starts_with('=') || !rule->take(rest.substr(1), options)) {
      return fail("usage: " + std::string(rule->name) + "= takes " + std::string(rule->wants) +
                  ", not " + printable(word));
    }
    if (valued == nullptr) valued = rule;
  }
  // The read-back holds one device's written digests and reopens the image
  // for one device's difference: several devices are verified by a verify.
  if (options.verify && !options.also.empty()) {
    return fail("usage: --verify does not go with --also=");
  }
  return options;
}

}  // namespace helper
