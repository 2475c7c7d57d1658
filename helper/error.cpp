#include "error.h"

#include <cctype>
#include <cstring>

namespace helper {

Error Error::wrap(std::string_view context) const {
  std::string out(context);
  out += ": ";
  out += message_;
  return Error(std::move(out), code_);
}

std::string describeErrno(int err) {
  // Unlike strerror, strerrordesc_np ignores the locale the front end gave us
  // (the front end matches these texts) and says "unknown" by returning null
  // instead of inventing "Unknown error N".
  const char* desc = strerrordesc_np(err);
  if (desc == nullptr || *desc == '\0') return "errno " + std::to_string(err);
  return lowerFirst(desc);
}

std::string lowerFirst(std::string text) {
  bool acronym = text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1]));
  if (!text.empty() && !acronym) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      constexpr std::string_view kHex = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

Error fileError(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out += ' ';
  out += printable(path);
  out += ": ";
  out += describeErrno(err);
  return Error(std::move(out), err);
}

}  // namespace helper
