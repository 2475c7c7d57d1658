#include "tool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>

#include "cancel.h"
#include "child.h"

namespace helper {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Everything the child needs, made before fork: in between fork and exec
// the child may make async-signal-safe calls only.
struct ChildSetup {
  const char* path;
  char* const* argv;
  int input;   // /dev/null
  int output;  // write end of the output pipe, for 1 and 2
  int report;  // write end of a close-on-exec pipe that gets errno if exec fails
};

[[noreturn]] void failChild(int report) {
  int err = errno;
  if (::write(report, &err, sizeof err) < 0) {
    // The parent then sees the pipe close with nothing in it: a tool that
    // started and failed.
  }
  ::_exit(127);
}

// In the child, which dies with us (a mkfs.vfat left behind by a killed
// helper would go on writing over whatever the device is by then).
[[noreturn]] void startChild(const ChildSetup& c) {
  if (::dup2(c.input, 0) < 0 || ::dup2(c.output, 1) < 0 || ::dup2(c.output, 2) < 0) {
    failChild(c.report);
  }
  // Our own descriptors are all close-on-exec already; this also drops any
  // that whoever started us left open, so the tool sees 0, 1 and 2 alone.
  // The report pipe stays until exec closes it.
  if (!closeAllBut({0, 1, 2, c.report})) failChild(c.report);
  // We ignore SIGPIPE ourselves, and exec keeps what is ignored; the tool
  // must start as any program expects. One that is pending now takes its
  // default action.
  resetSignals();
  ::execve(c.path, c.argv, environ);
  failChild(c.report);
}

// The errno with which the child failed to start the tool, or 0 once exec
// has closed the report pipe.
int startError(Fd report) {
  File pipe = File::adopt(std::move(report), "start report");
  int err = 0;
  auto n = pipe.read({reinterpret_cast<char*>(&err), sizeof err});
  return n && *n == sizeof err ? err : 0;
}

// How long a tool may take to end after a cancel was passed on to it, before
// it is killed: mkfs.vfat and umount end at once, and a cancel must end the
// command within a second whatever the tool does with the signal.
constexpr auto kGrace = std::chrono::milliseconds(500);

// How long to wait for the tool before it is killed: for ever (-1) while no
// cancel is pending, 0 once its grace is over.
int graceLeft(std::optional<std::chrono::steady_clock::time_point>& cancelledAt) {
  if (!cancelPending()) return -1;
  const auto now = std::chrono::steady_clock::now();
  if (!cancelledAt) cancelledAt = now;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*cancelledAt + kGrace - now);
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// Reads the tool's output until the tool itself has ended, then what is
// still in the pipe, without waiting for more: anything the tool left running
// in the background (umount can) may hold the pipe open for as long as it
// likes. `keep` is null when the output is not wanted.
Outcome collect(File& pipe, int pidfd, std::string* keep) {
  std::array<char, 65536> chunk{};
  auto take = [&](size_t most) -> Result<size_t> {
    auto n = pipe.read(std::span(chunk).first(std::min(most, chunk.size())));
    if (n && keep != nullptr) keep->append(chunk.data(), *n);
    return n;
  };
  std::array<pollfd, 2> fds{{{pipe.fd(), POLLIN, 0}, {pidfd, POLLIN, 0}}};
  std::optional<std::chrono::steady_clock::time_point> cancelledAt;
  bool killed = false;
  while (fds[1].revents == 0) {
    const int timeout = killed ? -1 : graceLeft(cancelledAt);
    if (timeout == 0) {
      // Through the pidfd: even a tool that has ended meanwhile, and whose
      // pid could so be anyone's once reaped, is not reaped yet.
      (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U);
      killed = true;
      continue;
    }
    // A cancel's signal, which its handler has passed on to the tool
    // already, or a tick of the output watch, ends the wait early.
    const int ready = pollReady(fds, timeout);
    if (ready < 0) return fail("poll: " + describeErrno(errno));
    if (ready == 0 || fds[0].revents == 0) continue;
    auto n = take(chunk.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) fds[0].fd = -1;  // no writer left; the tool's end comes next
  }
  if (fds[0].fd < 0) return {};
  // All the tool wrote is in the pipe now, and the pipe holds no more than
  // its capacity: reading that much at most also ends against a background
  // writer that keeps the pipe full.
  int capacity = ::fcntl(pipe.fd(), F_GETPIPE_SZ);
  for (size_t left = capacity > 0 ? static_cast<size_t>(capacity) : chunk.size(); left > 0;) {
    std::array<pollfd, 1> ready{{{pipe.fd(), POLLIN, 0}}};
    if (pollReady(ready, 0) <= 0) break;
    auto n = take(left);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    left -= *n;
  }
  return {};
}

// glibc 2.36 declares pidfd_open without C linkage for C++: the call is made directly.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

}  // namespace

Result<std::string> findProgram(const std::string& name) {
  // No PATH at all: root's usual one. The C library's default (_CS_PATH)
  // has no sbin directory, where umount's and mkfs.vfat's packages put them.
  const char* env = std::getenv("PATH");
  const std::string searchPath =
      env != nullptr ? env : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = searchPath.find(':', start);
    std::string dir = searchPath.substr(start, end == std::string::npos ? end : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutableFile(candidate)) {
      if (dir.empty() || dir[0] != '/') {
        return fail(name + ": found through the relative search path entry \"" +
                    printable(dir) + "\"; refusing to run it");
      }
      return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fail(name + ": not found in the search path");
}

ToolRun runTool(const std::string& name, const std::vector<std::string>& args, Output output) {
  if (auto go = checkCancel(); !go) return {std::unexpected(go.error().wrap("not started")), ""};
  auto path = findProgram(name);
  if (!path) return {std::unexpected(path.error()), ""};
  auto input = File::open("/dev/null", O_RDONLY);
  if (!input) return {std::unexpected(input.error()), ""};
  auto out = makePipe();
  if (!out) return {std::unexpected(out.error()), ""};
  auto report = makePipe();
  if (!report) return {std::unexpected(report.error()), ""};

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const ChildSetup setup{path->c_str(), argv.data(), input->fd(), out->write.get(),
                         report->write.get()};
  auto tool = ChildProcess::start([&setup] { startChild(setup); }, /*passCancel=*/true);
  if (!tool) return {std::unexpected(tool.error()), ""};

  // Only the child may hold the write ends now, or we would never see the end.
  out->write.reset();
  report->write.reset();
  // On the ways out below, `tool` kills and reaps a tool whose run has
  // failed already: how it exits no longer matters.
  Fd pidfd(openPidfd(tool->pid()), realSyscalls());
  if (pidfd.get() < 0) return {fail("pidfd_open: " + describeErrno(errno)), ""};
  if (int err = startError(std::move(report->read)); err != 0) {
    return {std::unexpected(fileError("spawn", *path, err)), ""};
  }

  ToolRun run{{}, ""};
  File pipe = File::adopt(std::move(out->read), name + " output");
  if (auto got = collect(pipe, pidfd.get(), output == Output::Keep ? &run.output : nullptr); !got) {
    run.status = std::unexpected(got.error());
    return run;
  }
  run.status = tool->reap();
  return run;
}

}  // namespace helper
