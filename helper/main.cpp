// The process entry and command front end: the only code that prints an error
// or ends the process.
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "caller.h"
#include "cancel.h"
#include "commands.h"
#include "error.h"
#include "options.h"

namespace {

// Writes `text` and a line feed to standard error, in one write where the
// pipe takes it, every byte of it (mkfs.vfat's output may hold NUL bytes),
// and ends the process with status 1, running nothing else.
[[noreturn]] void fatal(std::string_view text, std::string_view more = {}) {
  // Pieces gathered into one call, with no allocation, so that this works
  // when memory has run out.
  std::array<iovec, 3> line{{{const_cast<char*>(text.data()), text.size()},
                             {const_cast<char*>(more.data()), more.size()},
                             {const_cast<char*>("\n"), 1}}};
  // A long mkfs.vfat message can fill a pipe nobody reads yet, and a cancel
  // signal can then cut the write short: go on from where it stopped.
  for (size_t first = 0; first < line.size();) {
    ssize_t n = ::writev(STDERR_FILENO, &line[first], static_cast<int>(line.size() - first));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // nobody left to tell
    auto left = static_cast<size_t>(n);
    while (first < line.size() && left >= line[first].iov_len) left -= line[first++].iov_len;
    if (first < line.size()) {
      line[first].iov_base = static_cast<char*>(line[first].iov_base) + left;
      line[first].iov_len -= left;
    }
  }
  ::_exit(1);
}

// The command being run, for the lines that say it was cancelled or that
// memory ran out.
std::string_view runningCommand = "quilmora-helper";

// A failure while a cancel is pending is the cancel's doing, whatever call it
// broke off (an open, a read, a lock, a tool): it is told as the cancel, here
// and nowhere else, under the name of the command the front end ran.
[[noreturn]] void failed(const helper::Error& error) {
  if (auto go = helper::checkCancel(); !go) {
    fatal(runningCommand, " cancelled: " + go.error().message());
  }
  fatal(error.message());
}

template <typename T>
T check(helper::Result<T> result) {
  if (!result) failed(result.error());
  return std::move(*result);
}

void check(const helper::Outcome& outcome) {
  if (!outcome) failed(outcome.error());
}

// A command line the options cannot be read from is a usage error, told
// before anything is looked at.
helper::Options usage(helper::Result<helper::Options> options) {
  if (!options) fatal(options.error().message());
  return *options;
}

// The commands return their outcome instead of ending the process, so that
// what they held (the image and its decompressor, the device and its lock)
// is released, and a child reaped, before it is reported here.
void run(int argc, char** argv) {
  if (argc < 2) fatal("usage: quilmora-helper <burn|format|verify> [args...]");
  const std::string_view command = argv[1];
  const auto caller = check(helper::callerFromPkexec(std::getenv("PKEXEC_UID")));

  if (command == "burn") {
    if (argc < 4) fatal("usage: quilmora-helper burn <iso> <device> [--format]");
    const auto options = usage(helper::parseOptions(command, {argv + 4, argv + argc}));
    check(helper::burnCommand(argv[2], argv[3], options, caller));
    return;
  }
  if (command == "format") {
    if (argc < 3) fatal("usage: quilmora-helper format <device>");
    check(helper::formatCommand(argv[2], caller));
    return;
  }
  if (command == "verify") {
    if (argc < 4) fatal("usage: quilmora-helper verify <iso> <device>");
    const auto options = usage(helper::parseOptions(command, {argv + 4, argv + argc}));
    check(helper::verifyCommand(argv[2], argv[3], options, caller));
    return;
  }
  fatal("unknown command: " + helper::printable(command));
}

// What is said when memory runs out. verify's own words: "verify failed:"
// is kept for a device that does not hold the image.
std::string_view outOfMemoryText = "quilmora-helper failed: cannot allocate memory";

// Memory that cannot be had (a `ulimit -v`, a cgroup limit) ends the command
// with one line. The C++ runtime's answer, an exception, would itself need
// memory to be thrown, and ends in an abort when there is none.
void outOfMemory() { fatal(outOfMemoryText); }

}  // namespace

int main(int argc, char** argv) {
  if (auto ready = helper::prepareProcess(); !ready) fatal(ready.error().message());
  constexpr std::array<std::array<std::string_view, 2>, 3> kKnown{{
      {"burn", "burn failed: cannot allocate memory"},
      {"format", "format failed: cannot allocate memory"},
      {"verify", "verify incomplete: cannot allocate memory"},
  }};
  for (const auto& [known, noMemory] : kKnown) {
    if (argc >= 2 && known == argv[1]) {
      runningCommand = known;
      outOfMemoryText = noMemory;
    }
  }
  std::set_new_handler(outOfMemory);
  // A closed standard output is a cancel even while we wait on something else.
  std::optional<helper::OutputWatch> watch;
  if (runningCommand != "quilmora-helper") watch.emplace(check(helper::watchOutput(STDOUT_FILENO)));
  run(argc, argv);
  return 0;
}
