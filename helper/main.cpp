// The process entry and command front end: the only code that prints an error
// or ends the process.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "cancel.h"
#include "formatter.h"
#include "image_writer.h"

namespace {

// Formats `msg` with a line feed appended, writes it to standard error in one
// write and ends the process with status 1, running nothing else.
[[noreturn]] __attribute__((format(printf, 1, 2))) void fatalf(const char* msg, ...) {
  va_list args;
  va_start(args, msg);
  va_list again;
  va_copy(again, args);
  int len = std::vsnprintf(nullptr, 0, msg, args);
  va_end(args);
  std::string text(len > 0 ? static_cast<size_t>(len) : 0, '\0');
  (void)std::vsnprintf(text.data(), text.size() + 1, msg, again);
  va_end(again);
  text += '\n';
  (void)::write(STDERR_FILENO, text.data(), text.size());
  ::_exit(1);
}

// If we were started with 0, 1 or 2 closed, the next open would take that
// number, and progress lines meant for standard output would be written into
// the device. /dev/null fills any gap first.
void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) fatalf("open /dev/null: %s", helper::describeErrno(errno).c_str());
    if (null != fd) fatalf("open /dev/null: descriptor %d is not %d", null, fd);
  }
}

void check(const helper::Outcome& outcome) {
  if (!outcome) fatalf("%s", outcome.error().message().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  holdStandardDescriptors();
  // A front end that closes its end of the progress pipe must not kill a copy
  // half-way; the failed progress write is simply ignored.
  (void)::signal(SIGPIPE, SIG_IGN);
  helper::catchCancelSignals();

  if (argc < 2) fatalf("usage: quilmora-helper <burn|format> [args...]");
  const std::string_view command = argv[1];

  if (command == "burn") {
    if (argc < 4) fatalf("usage: quilmora-helper burn <iso> <device> [--format]");
    if (argc >= 5 && std::string_view(argv[4]) == "--format") check(helper::format(argv[3]));
    check(helper::burn(argv[2], argv[3]));
    return 0;
  }
  if (command == "format") {
    if (argc < 3) fatalf("usage: quilmora-helper format <device>");
    check(helper::format(argv[2]));
    return 0;
  }
  fatalf("unknown command: %s", argv[1]);
}
