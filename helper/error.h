// The error vocabulary: a failure as a value with its one-line message, and
// the few ways such messages are made. Everything else builds on this, so it
// builds on nothing of ours.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace helper {

// A failure: its message, and the system's error number where a call failed.
// Each layer that passes it up may put its own context in front ("failed to
// open iso: " + "open x: ..."); the number stays, for a layer that can say
// more about it (what holds a busy device).
class [[nodiscard]] Error {
 public:
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}
  [[nodiscard]] const std::string& message() const { return message_; }
  // The errno a failed call gave; 0 where no call failed.
  [[nodiscard]] int code() const { return code_; }
  Error wrap(std::string_view context) const;

 private:
  std::string message_;
  int code_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;
using Outcome = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

// `text` with its first letter lowered, unless its first word is all
// capitals ("CPU time limit exceeded"): the system's descriptions start a
// sentence, ours go after a colon.
std::string lowerFirst(std::string text);

// The system's description of `err`, lowerFirst; "errno N" where the system
// has none.
std::string describeErrno(int err);

// `text` with every control byte (below 0x20, and 0x7f) written out: a line
// feed as "\n", any other as "\xHH" (two lowercase hex digits). What a caller
// gave us (a path, an environment value) goes through this on its way into a
// message, so that the message stays one line whatever the caller typed.
std::string printable(std::string_view text);

// "<op> <path>: <description of err>", the path made printable; code() is err.
Error fileError(std::string_view op, std::string_view path, int err);

}  // namespace helper
