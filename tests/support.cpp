#include "support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace testing_support {

namespace {

// Reads errno when called, so the failed call must be the last thing that set it.
void die(const std::string& what) { throw std::runtime_error(what + ": " + std::to_string(errno)); }

}  // namespace

namespace {

// Starts argv[0] with standard output and error on pipes of ours; the read
// ends are returned in `out` and `err` (out is -1 if the child has none).
// It starts as a front end starts the helper: every signal at its default,
// none blocked, and no descriptor but 0, 1 and 2, whatever this process
// ignores, blocks or holds open. A helper that inherited our ignored SIGPIPE
// would pass a closed-pipe test even if it no longer ignored it itself.
pid_t spawn(const std::vector<std::string>& argv, const ProcOptions& opts, int& out, int& err) {
  int o[2];
  int e[2];
  // Index 0 is our end and index 1 the child's. Close-on-exec keeps both out of other programs
  // this process starts; a stray copy of a write end would hold off the end of file that collect()
  // waits for.
  if (opts.socketOutput ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, o) < 0
                        : pipe2(o, O_CLOEXEC) < 0) {
    die("socketpair");
  }
  if (pipe2(e, O_CLOEXEC) < 0) die("pipe");
  // Gone before the child starts, not some time after: a child that is
  // quick enough could otherwise write a chunk while somebody still reads.
  if (opts.readerGone) {
    close(o[0]);
    // -1 marks the end as gone: the failure path below does not close it twice, and collect()
    // skips it.
    o[0] = -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.closeStdinAndStdout) {
    posix_spawn_file_actions_addclose(&fa, 0);
    posix_spawn_file_actions_addclose(&fa, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The copy made by dup2 does not carry close-on-exec, so it survives into the program.
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
  }
  posix_spawn_file_actions_adddup2(&fa, e[1], 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  // File actions run in the order added. This one must follow the dup2 calls, since it closes the
  // very descriptors they copy from.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The signal sets above count only with these flags; without them posix_spawn ignores both.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env;
  for (char** v = environ; *v != nullptr; ++v) {
    // The inherited entry is left out so that the replacement is not a second PATH behind it,
    // where a lookup would find the old one first.
    if (opts.path && std::string(*v).starts_with("PATH=")) continue;
    env.emplace_back(*v);
  }
  if (opts.path) env.push_back("PATH=" + *opts.path);
  env.insert(env.end(), opts.env.begin(), opts.env.end());
  // These pointers lead into the strings of `env`, so `env` must be complete by now: growing it
  // later could move them.
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns its error instead of setting errno, hence the assignment before die()
  // below. It takes argv[0] as a path and does not search PATH.
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // Our copies of the child's ends must go, or reading would not reach an end even after the child
  // has exited.
  close(o[1]);
  close(e[1]);
  if (rc != 0) {
    if (o[0] >= 0) close(o[0]);
    close(e[0]);
    errno = rc;
    die("spawn " + argv[0]);
  }
  out = o[0];
  err = e[0];
  if (opts.closeStdinAndStdout) {
    close(out);
    out = -1;
  }
  // Nothing reads the output yet, so a callback that waits for the child to finish can hang once
  // the child has filled a pipe.
  if (opts.onStart) opts.onStart(pid);
  return pid;
}

// Reads both descriptors (either may be -1) to their ends, then reaps `pid`.
Proc collect(pid_t pid, int out, int err) {
  Proc p;
  // Both streams are polled together: reading one to its end first would lock up with a child
  // blocked on the other, full one. poll passes over a negative descriptor and reports nothing for
  // it.
  std::array<pollfd, 2> fds{{{out, POLLIN, 0}, {err, POLLIN, 0}}};
  int open = (out >= 0) + (err >= 0);
  std::array<std::string*, 2> sinks{&p.out, &p.err};
  std::array<char, 65536> buf{};
  while (open > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, a hang-up included: it may come without POLLIN, and the read
      // then returns what is left or 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        sinks[i]->append(buf.data(), static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  rusage ru{};
  // wait4 reports the resource use of this one child, where getrusage would give figures over all
  // children reaped so far.
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) die("wait4");
  }
  // Exit status 32 stays 32; a child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
  p.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  p.maxRssKiB = ru.ru_maxrss;
  return p;
}

}  // namespace

Proc runProcess(const std::vector<std::string>& argv, const ProcOptions& opts) {
  int out = -1;
  int err = -1;
  pid_t pid = spawn(argv, opts, out, err);
  return collect(pid, out, err);
}

Child::Child(const std::vector<std::string>& args, const ProcOptions& opts) {
  std::vector<std::string> argv{HELPER_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = spawn(argv, opts, out_, err_);
}

// wait() sets pid_ to -1, so a child already reaped is not signalled again under a number that may
// by then be another process's. collect() also closes the descriptors.
Child::~Child() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  (void)collect(pid_, out_, err_);
}

// A read may bring more than one line, and the surplus stays in pending_: after "a\nb" it returns
// "a" and keeps "b". Text after the last line feed is returned once at the end. An empty line
// gives "" too, so the result alone does not tell it from the end.
std::string Child::readLine() {
  std::array<char, 4096> buf{};
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    ssize_t n = read(out_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::exchange(pending_, "");
    pending_.append(buf.data(), static_cast<size_t>(n));
  }
}

std::string Child::drainOut() {
  std::string all = std::exchange(pending_, "");
  std::array<char, 4096> buf{};
  for (;;) {
    pollfd p{out_, POLLIN, 0};
    // A timeout of 0 makes poll only look, so the read below does not block.
    if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return all;
    ssize_t n = read(out_, buf.data(), buf.size());
    if (n <= 0) return all;
    all.append(buf.data(), static_cast<size_t>(n));
  }
}

void Child::closeOut() {
  close(out_);
  // With -1 here, a later wait() collects standard error alone.
  out_ = -1;
  pending_.clear();
}

// Must come before wait(), which resets pid_.
void Child::signal(int sig) { kill(pid_, sig); }

Proc Child::wait() {
  Proc p = collect(pid_, out_, err_);
  pid_ = -1;
  out_ = err_ = -1;
  // What readLine() had read ahead came first, so it goes in front of the rest.
  p.out = std::exchange(pending_, "") + p.out;
  return p;
}

std::optional<Proc> Child::waitFor(std::chrono::milliseconds limit) {
  // A pidfd tells when the child has ended, whoever else holds its streams.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0U));
  if (pidfd < 0) die("pidfd_open");
  pollfd p{pidfd, POLLIN, 0};
  // The descriptor turns readable when the process ends. Nobody reads the streams meanwhile, so a
  // child blocked on a full pipe counts as still running.
  int ready = poll(&p, 1, static_cast<int>(limit.count()));
  close(pidfd);
  if (ready <= 0) return std::nullopt;
  return wait();
}

std::string helperPath() { return HELPER_BIN; }

std::string decoderPath() { return DECODER_BIN; }

Proc runHelper(const std::vector<std::string>& args, const ProcOptions& opts) {
  std::vector<std::string> argv{HELPER_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, opts);
}

TempDir::TempDir(const std::string& parent) {
  std::string tmpl = parent + "/qh-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so `tmpl` is the real path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) die("write " + path);
  }
  // The stream is closed by the end of the block above: a script still open for writing could not
  // be executed. chmod sets the mode whatever the umask, and on a file that was there before.
  chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as "". The /proc helpers below count on this for a process
// that has gone.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link exists too.
  return lstat(path.c_str(), &st) == 0;
}

std::string pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  // A xorshift generator: the same seed gives the same bytes, and a shorter pattern is the start
  // of a longer one. A state of 0 would stay 0 for good; the + 1 makes seed 0 start from 1.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

void writeScript(const std::string& dir, const std::string& name, const std::string& body) {
  writeFile(dir + "/" + name, "#!/bin/sh\n" + body + "\n", 0755);
}

StandInTools::StandInTools() {
  // The path goes into the scripts between single quotes, so it must not contain one itself.
  const std::string log = dir_ / "log";
  writeScript(dir_.path(), "umount", "echo umount \"$@\" >> '" + log + "'; exit 32");
  writeScript(dir_.path(), "mkfs.vfat", "echo mkfs.vfat \"$@\" >> '" + log + "'");
}

std::string StandInTools::log() const {
  return exists(dir_ / "log") ? readFile(dir_ / "log") : "(nothing ran)";
}

void StandInTools::set(const std::string& name, const std::string& body) const {
  writeScript(dir_.path(), name, body);
}

std::string StandInTools::noteStart() const {
  // `$$` is the pid of the shell running the script. The mv is a rename within one directory,
  // which is what keeps a half-written file from being seen.
  return "echo $$ > '" + started() + ".new'; mv '" + started() + ".new' '" + started() + "'\n";
}

void StandInTools::remove(const std::string& name) const { ::unlink((dir_ / name).c_str()); }

FifoDevice::FifoDevice(std::string path, mode_t mode) : path_(std::move(path)) {
  // The umask may take bits from `mode`; chmod gives them back.
  if (mkfifo(path_.c_str(), mode) == 0 && chmod(path_.c_str(), mode) == 0) {
    // Without O_NONBLOCK this open would wait for a writer.
    fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
}

FifoDevice::~FifoDevice() {
  if (fd_ >= 0) close(fd_);
}

std::string FifoDevice::drainToEnd() {
  std::string all;
  std::array<char, 65536> buf{};
  // A writer that never closes it is a stuck helper: a failure to see, not
  // a suite that waits until it is killed. The descriptor stays
  // non-blocking: poll tells of a writer's data or its close, and a read
  // with no writer at all, before or after, is the end at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    const ssize_t n = read(fd_, buf.data(), buf.size());
    if (n == 0) break;
    if (n > 0) {
      all.append(buf.data(), static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    // EAGAIN means that a writer has the FIFO open but nothing is waiting in it.
    if (errno != EAGAIN) die("read " + path_);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // poll gets only the time left, so repeated waits share the one minute instead of each
    // starting anew. An interrupted poll returns -1 and simply leads to another read.
    if (left.count() <= 0 || (poll(&p, 1, static_cast<int>(left.count())) == 0)) {
      die("nothing closed " + path_ + " within a minute");
    }
  }
  return all;
}

ScopedPath::ScopedPath(const std::string& value) {
  // The value is copied because setenv may invalidate the pointer. An unset PATH leaves old_
  // without a value, which keeps it apart from an empty one.
  if (const char* p = getenv("PATH")) old_ = p;
  setenv("PATH", value.c_str(), 1);
}

ScopedPath::~ScopedPath() {
  if (old_) {
    setenv("PATH", old_->c_str(), 1);
  } else {
    unsetenv("PATH");
  }
}

// The old directory is taken in the initializer, before the body moves away from it.
ScopedCwd::ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

std::vector<int> openDescriptors(pid_t pid) {
  std::vector<int> fds;
  const std::string dir = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) die("opendir " + dir);
  // Listing our own descriptors opens one more, for the directory itself, and that one is left
  // out. In another process's list it does not appear, and -1 matches nothing.
  int own = pid == 0 ? dirfd(d) : -1;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::string procStatus(pid_t pid, const std::string& field) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    // The colon makes the whole name match, so "Cap" does not find "CapEff". A line
    // "Uid:\t0\t0\t0\t0" comes back as "0 0 0 0".
    if (line.starts_with(field + ":")) {
      std::string value = line.substr(field.size() + 1);
      std::replace(value.begin(), value.end(), '\t', ' ');
      const size_t start = value.find_first_not_of(' ');
      return start == std::string::npos ? "" : value.substr(start);
    }
  }
  return "";
}

pid_t firstChild(pid_t pid) {
  const std::string id = std::to_string(pid);
  // The kernel keeps this list per thread, and this is the main thread's: a child forked by
  // another thread is not in it.
  std::istringstream in(readFile("/proc/" + id + "/task/" + id + "/children"));
  pid_t child = -1;
  return in >> child ? child : -1;
}

bool holdsOpen(pid_t pid, const std::string& path) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  // With `ec`, a process that is gone or not ours to inspect gives an empty listing, hence false.
  // The comparison is by text, so `path` must be absolute and free of links, as the kernel spells
  // it.
  for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
    if (std::filesystem::read_symlink(fd.path(), ec) == path) return true;
  }
  return false;
}

void shell(const std::string& script, const std::string& in, const std::string& out) {
  // "sh" becomes $0, and the two paths $1 and $2. As parameters they need no quoting of their own.
  Proc p = runProcess({"/bin/sh", "-c", "IN=\"$1\" OUT=\"$2\"; " + script, "sh", in, out});
  // ASSERT_EQ returns from this function only; the calling test records the failure and goes on.
  ASSERT_EQ(p.status, 0) << script << ": " << p.err;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A final line feed adds no empty line: "a\n\nb\n" gives "a", "" and "b".
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool isRoot() { return geteuid() == 0; }

bool isRunning(pid_t pid) {
  // The state follows the command name, which is in parentheses and may hold any byte.
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The search runs from the back because the name may hold a ')' itself. In "12 (a) b) S 1" the
  // last one is at index 8, and the state S at 10. A process that is gone leaves an empty text,
  // and the result is false.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

size_t threadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

bool isMounted(const std::string& device) {
  std::ifstream mounts("/proc/self/mounts");
  // The rest of the line is consumed so that the next source is read from the start of a line.
  for (std::string source, rest; mounts >> source && std::getline(mounts, rest);) {
    if (source == device) return true;
  }
  return false;
}

std::string mountExt4(const std::string& device, const std::string& at) {
  // Inode tables and journal zeroed now, not by the kernel's lazy-init
  // thread after the mount: a test that holds the mounted device to its
  // bytes must see only its own writes.
  Proc mkfs = runProcess(
      {"/usr/sbin/mkfs.ext4", "-q", "-E", "lazy_itable_init=0,lazy_journal_init=0", device});
  if (mkfs.status != 0) return "mkfs.ext4 " + device + " failed: " + mkfs.err;
  // The directory must not exist yet: one that does fails here with EEXIST.
  if (mkdir(at.c_str(), 0755) < 0) return "mkdir " + at + ": " + std::to_string(errno);
  if (mount(device.c_str(), at.c_str(), "ext4", 0, nullptr) < 0) {
    return "mount " + device + ": " + std::to_string(errno);
  }
  return isMounted(device) ? "" : device + " is not listed as mounted";
}

std::string probe(const std::string& device, const std::string& tag) {
  // -p probes the device itself instead of answering from blkid's cache, which could be stale
  // after a test has rewritten it.
  Proc p = runProcess({"/usr/sbin/blkid", "-p", "-o", "value", "-s", tag, device});
  return p.out.substr(0, p.out.find('\n'));
}

// path_ is set only once losetup has attached the device, and the destructor goes by it. A
// partition that fails to appear sets error_ but leaves path_, so the device is still detached.
LoopDevice::LoopDevice(const std::string& backing, uint64_t bytes, const LoopOptions& opts) {
  if (!isRoot()) {
    error_ = "not running as root";
    return;
  }
  // An existing file is resized and keeps its contents up to the new size. A missing one makes
  // truncate fail; it is then created and sized on the second try.
  if (truncate(backing.c_str(), static_cast<off_t>(bytes)) < 0) {
    int fd = open(backing.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    if (truncate(backing.c_str(), static_cast<off_t>(bytes)) < 0) {
      error_ = "cannot size " + backing;
      return;
    }
  }
  if (opts.partitioned) {
    // The backing file is passed as $0, outside the script's text. The start is in sectors: 2048
    // of 512 bytes make 1 MiB. PATH is given because sfdisk usually lives in an sbin directory.
    Proc table = runProcess({"/bin/sh", "-c", "echo 'start=2048, type=c' | sfdisk -q \"$0\"", backing},
                            {.path = "/usr/sbin:/usr/bin:/sbin:/bin"});
    if (table.status != 0) {
      error_ = "sfdisk failed: " + table.err;
      return;
    }
  }
  std::vector<std::string> args{"/usr/sbin/losetup", "--show"};
  if (opts.partitioned) args.emplace_back("--partscan");
  args.insert(args.end(), opts.extra.begin(), opts.extra.end());
  args.push_back(opts.device.empty() ? "--find" : opts.device);
  args.push_back(backing);
  Proc p = runProcess(args);
  if (p.status != 0 || p.out.empty()) {
    error_ = "losetup failed: " + p.err;
    return;
  }
  // --show makes losetup print the device it chose, followed by a line feed that is cut off here.
  path_ = p.out.substr(0, p.out.find('\n'));
  // Where the kernel did not read the table itself, partx hands it the partition.
  if (opts.partitioned && !exists(partition())) runProcess({"/usr/bin/partx", "-a", path_});
  if (opts.partitioned && !exists(partition())) error_ = "no partition appeared on " + path_;
}

LoopDevice::~LoopDevice() {
  if (path_.empty()) return;
  // A mount left by a failed test would keep the device busy.
  runProcess({"/usr/bin/umount", path_});
  runProcess({"/usr/sbin/losetup", "-d", path_});
}

SlowStick::SlowStick(const std::string& slowdev, const std::string& dir, uint64_t claimed,
                     const std::vector<std::string>& extra) {
  if (::geteuid() != 0) {
    error_ = "not running as root";
    return;
  }
  if (slowdev.empty()) {
    error_ = "built without libfuse3";
    return;
  }
  mnt_ = dir + "/mnt";
  ::mkdir(mnt_.c_str(), 0700);
  std::vector<std::string> args{slowdev, "--size",  std::to_string(claimed), "--rate",
                                "1e12",  "--store", dir + "/store",          "--log", "/dev/null"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(mnt_);
  // If the exec fails, the child exits with 127 and the stick does not appear, so the wait below
  // runs out after its 10 s.
  daemon_ = ::fork();
  if (daemon_ == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // daemon_ stays set on this return, so the destructor still unmounts and ends the daemon.
  if (!eventually([&] { return exists(mnt_ + "/stick"); })) {
    error_ = "the FUSE device did not start";
    return;
  }
  // Direct I/O has the loop device bypass the page cache of its backing file, so that transfers
  // reach the FUSE daemon.
  loop_.emplace(mnt_ + "/stick", claimed, LoopOptions{.extra = {"--direct-io=on"}});
  if (!loop_->error().empty()) error_ = loop_->error();
}

SlowStick::~SlowStick() {
  // The loop device goes first because it holds the file open, and the mount would stay busy. Only
  // then come the unmount, the daemon's end and its reaping. EINVAL from umount2 counts as done:
  // nothing is mounted there.
  loop_.reset();
  if (daemon_ > 0) {
    // The loop device lets go of the file a moment after it is detached.
    eventually([&] { return ::umount2(mnt_.c_str(), 0) == 0 || errno == EINVAL; });
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
  }
}

}  // namespace testing_support
