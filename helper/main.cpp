// The process entry and command front end: the only code that prints an error
// or ends the process.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "caller.h"
#include "cancel.h"
#include "formatter.h"
#include "image.h"
#include "image_writer.h"
#include "target.h"
#include "verifier.h"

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

// The same for a printf-style message; the usage texts hold no conversions.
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
  fatal(text);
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

// Dispositions are inherited from whoever started us, and some would break
// us: an ignored SIGCHLD makes the kernel reap our tools itself, so waiting
// for one fails and a formatted device looks like a failed format; a
// file-size limit would kill us with SIGXFSZ instead of failing the write
// with "file too large". A reader that went away is a cancel, told by EPIPE,
// so SIGPIPE must not kill us either.
void setSignals() {
  (void)::signal(SIGCHLD, SIG_DFL);
  (void)::signal(SIGXFSZ, SIG_IGN);
  (void)::signal(SIGPIPE, SIG_IGN);
  helper::catchCancelSignals();
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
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

// The commands. Each returns its outcome instead of ending the process, so
// that what it held (the image and its decompressor, the device and its lock)
// is released, and a child reaped, before the front end reports.

helper::Outcome burnCommand(const std::string& iso, const std::string& device, bool formatFirst,
                            const helper::OnBehalf& caller) {
  // The image first: a burn that cannot read its image must not have
  // formatted the device on the way.
  auto image = helper::openImage(iso, caller);
  if (!image) return std::unexpected(image.error());
  if (formatFirst) {
    if (auto ok = helper::checkFormatPath(device); !ok) return ok;
  }
  auto target = helper::findTarget(device, helper::LockMode::Exclusive, caller);
  if (!target) return std::unexpected(target.error());
  // Nor may it format a device the image will not fit on.
  if (auto room = target->checkRoom((*image)->size()); !room) return room;
  if (formatFirst) {
    if (auto ok = helper::format(*target); !ok) return ok;
  }
  return helper::burn(**image, *target);
}

helper::Outcome formatCommand(const std::string& device, const helper::OnBehalf& caller) {
  if (auto ok = helper::checkFormatPath(device); !ok) return ok;
  auto target = helper::findTarget(device, helper::LockMode::Exclusive, caller);
  if (!target) return std::unexpected(target.error());
  return helper::format(*target);
}

helper::Outcome verifyCommand(const std::string& iso, const std::string& device,
                              const helper::OnBehalf& caller) {
  auto image = helper::openImage(iso, caller);
  if (!image) return std::unexpected(image.error());
  auto target = helper::findTarget(device, helper::LockMode::Shared, caller);
  if (!target) return std::unexpected(target.error());
  return helper::verify(**image, *target);
}

void run(int argc, char** argv) {
  if (argc < 2) fatalf("usage: quilmora-helper <burn|format|verify> [args...]");
  const std::string_view command = argv[1];
  const auto caller = check(helper::callerFromPkexec(std::getenv("PKEXEC_UID")));

  if (command == "burn") {
    if (argc < 4) fatalf("usage: quilmora-helper burn <iso> <device> [--format]");
    const bool formatFirst = argc >= 5 && std::string_view(argv[4]) == "--format";
    check(burnCommand(argv[2], argv[3], formatFirst, caller));
    return;
  }
  if (command == "format") {
    if (argc < 3) fatalf("usage: quilmora-helper format <device>");
    check(formatCommand(argv[2], caller));
    return;
  }
  if (command == "verify") {
    if (argc < 4) fatalf("usage: quilmora-helper verify <iso> <device>");
    check(verifyCommand(argv[2], argv[3], caller));
    return;
  }
  fatal("unknown command: " + helper::printable(command));
}

// Memory that cannot be had (a `ulimit -v`, a cgroup limit) ends the command
// with one line. The C++ runtime's answer, an exception, would itself need
// memory to be thrown, and ends in an abort when there is none.
void outOfMemory() { fatal(runningCommand, " failed: cannot allocate memory"); }

}  // namespace

int main(int argc, char** argv) {
  holdStandardDescriptors();
  setSignals();
  if (argc >= 2) {
    for (std::string_view known : {"burn", "format", "verify"}) {
      if (known == argv[1]) runningCommand = known;
    }
  }
  std::set_new_handler(outOfMemory);
  // A closed standard output is a cancel even while we wait on something else.
  std::optional<helper::OutputWatch> watch;
  if (runningCommand != "quilmora-helper") watch.emplace(check(helper::watchOutput(STDOUT_FILENO)));
  run(argc, argv);
  return 0;
}
