#include "tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace helper {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// posix_spawn's attributes and file actions must be destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

Outcome waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("wait: " + describeErrno(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail("exited with status " + std::to_string(WEXITSTATUS(status)));
  }
  return fail("killed by signal " + std::to_string(WTERMSIG(status)));
}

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
        return fail(name + ": found through the relative search path entry \"" + dir +
                    "\"; refusing to run it");
      }
      return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fail(name + ": not found in the search path");
}

ToolRun runTool(const std::string& name, const std::vector<std::string>& args) {
  auto path = findProgram(name);
  if (!path) return {std::unexpected(path.error()), ""};

  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) < 0) return {fail("pipe: " + describeErrno(errno)), ""};
  Fd readEnd(ends[0], realSyscalls());
  Fd writeEnd(ends[1], realSyscalls());

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 2);
  // Our own descriptors are all close-on-exec already; this also drops any
  // that whoever started us left open, so the tool sees 0, 1 and 2 alone.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // We ignore SIGPIPE ourselves; the tool must start as any program expects.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int err = ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (err != 0) return {std::unexpected(fileError("spawn", *path, err)), ""};
  // Only the child may hold the write end now, or we would never see the end.
  writeEnd.reset();

  // Read while the tool runs: a tool that fills the pipe would otherwise
  // block forever on its write while we block on its exit.
  ToolRun run{{}, ""};
  File pipe = File::adopt(std::move(readEnd), name + " output");
  std::array<char, 65536> chunk{};
  for (;;) {
    auto n = pipe.read(chunk);
    if (!n || *n == 0) break;
    run.output.append(chunk.data(), *n);
  }
  run.status = waitFor(pid);
  return run;
}

}  // namespace helper
