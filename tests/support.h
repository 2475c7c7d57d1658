// What the tests share: running a program, scratch directories and files,
// stand-in tools on PATH, outcomes as text, waiting for a condition, and loop
// devices that a test attaches itself, with what is mounted from them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct Proc {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  long maxRssKiB = 0;
};

struct ProcOptions {
  std::optional<std::string> path;  // PATH for the child
  bool closeStdinAndStdout = false;  // start the child with descriptors 0 and 1 closed
  bool readerGone = false;           // nobody reads standard output: writes get EPIPE
  bool socketOutput = false;  // standard output is a socket pair, as event-loop front ends give
  std::string cwd;                   // working directory, if not ours
  std::vector<std::string> env;      // NAME=value entries added to the child's environment
  std::function<void(pid_t)> onStart;  // called with the child's pid before its output is read
};

// Runs argv[0] (a path) with the arguments, capturing both streams apart.
// It and Child start a program as a front end starts the helper: every
// signal at its default, an empty signal mask, and descriptors 0, 1 and 2
// only, as the options set them up.
Proc runProcess(const std::vector<std::string>& argv, const ProcOptions& opts = {});

// The helper as built, for tests that go through the real binary.
std::string helperPath();
// The children's executable as built, which the built helper runs.
std::string decoderPath();
Proc runHelper(const std::vector<std::string>& args, const ProcOptions& opts = {});

// A helper run that the test steers while it runs: reads its progress lines
// one at a time, stops it, closes its standard output, signals it.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, const ProcOptions& opts = {});
  ~Child();  // kills and reaps a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  int outFd() const { return out_; }
  // One line from standard output, without its line feed; "" at the end.
  std::string readLine();
  // Everything standard output holds right now, without waiting for more.
  std::string drainOut();
  // Closes our end of its standard output: its next write there gets EPIPE.
  void closeOut();
  void signal(int sig);
  // Reads the rest of both streams and reaps it. `out` holds what was not read before.
  Proc wait();
  // The same, if it ends within `limit`; nothing if it does not (it is then
  // still running, and the destructor kills it).
  std::optional<Proc> waitFor(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pending_;
};

// A directory removed with everything in it when the test ends.
class TempDir {
 public:
  explicit TempDir(const std::string& parent = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// `size` bytes that differ from chunk to chunk, so a lost or repeated chunk shows.
std::string pattern(size_t size, unsigned seed = 1);

// A shell script named `name` in `dir`, with `body` after the #! line.
void writeScript(const std::string& dir, const std::string& name, const std::string& body);

// Stand-in umount and mkfs.vfat in a directory of their own, to put first
// on PATH. Each logs its call as "<name> <args>" and ends as the real one
// does on a device with nothing mounted: umount 32, mkfs.vfat 0. A test that
// forces a fault gives one of them another script.
class StandInTools {
 public:
  StandInTools();
  const std::string& path() const { return dir_.path(); }
  // The stand-ins first, then the system tools their scripts may call.
  std::string searchPath() const { return dir_.path() + ":/usr/bin:/bin"; }
  // A file beside them, for a script to leave a mark in.
  std::string operator/(const std::string& name) const { return dir_ / name; }
  // The calls so far, one a line; "(nothing ran)" if there were none.
  std::string log() const;
  // `name` runs `body` instead (after the #! line), and logs nothing.
  void set(const std::string& name, const std::string& body) const;
  // `name` is no longer there.
  void remove(const std::string& name) const;
  // A script line that leaves the script's pid in started(), which then
  // appears whole or not at all: for a test that waits for a tool to run.
  std::string noteStart() const;
  std::string started() const { return dir_ / "started"; }

 private:
  TempDir dir_;
};

// A FIFO in a device's place, held open for reading without waiting for a
// writer: a helper writing to it gets only as far as the test lets it.
class FifoDevice {
 public:
  // fd() is -1 if it could not be made and opened.
  explicit FifoDevice(std::string path, mode_t mode = 0600);
  ~FifoDevice();
  FifoDevice(const FifoDevice&) = delete;
  FifoDevice& operator=(const FifoDevice&) = delete;
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // All that is written to it from now on, once the writer has closed it.
  std::string drainToEnd();

 private:
  std::string path_;
  int fd_ = -1;
};

// Sets PATH for the test process and puts the old value back afterwards.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value);
  ~ScopedPath();
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::optional<std::string> old_;
};

// Moves the test process into `dir` and back again afterwards, however the
// test ends.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string old_;
};

// The descriptors this process has open, from /proc/self/fd; with a pid,
// those of that process.
std::vector<int> openDescriptors(pid_t pid = 0);

// A field of /proc/<pid>/status, tabs turned to spaces, blanks in front
// dropped ("Uid", "Seccomp", "CapEff"); "" if there is none.
std::string procStatus(pid_t pid, const std::string& field);

// The first child /proc lists for `pid`, or -1 for none.
pid_t firstChild(pid_t pid);

// Whether `pid` has `path` open.
bool holdsOpen(pid_t pid, const std::string& path);

// Runs `script` with IN and OUT set, through the shell, for the tools' own
// redirections; a test failure if it fails.
void shell(const std::string& script, const std::string& in, const std::string& out);

// The lines of `text`, without their line feeds.
std::vector<std::string> lines(const std::string& text);

bool isRoot();

// Whether `pid` is a process that has not yet ended (a zombie has ended).
bool isRunning(pid_t pid);

// How many threads this process has, as /proc/self/task lists them.
size_t threadsOfThisProcess();

// Waits up to 10 s for `cond`; says whether it came true.
template <typename Cond>
bool eventually(Cond cond) {
  using namespace std::chrono_literals;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (cond()) return true;
  }
  return cond();
}

// Whether a file system from `device` is mounted anywhere.
bool isMounted(const std::string& device);

// A fresh ext4 file system on `device`, mounted on the new directory `at`;
// "" once it is, or why it is not. A LoopDevice unmounts it as it goes.
std::string mountExt4(const std::string& device, const std::string& at);

// What blkid finds in `device` for `tag` (TYPE, VERSION, LABEL); "" if nothing.
std::string probe(const std::string& device, const std::string& tag);

inline constexpr size_t kMiB = 1024 * 1024;

// "success", or the message of the error a result holds: an outcome as one
// string, so that an expectation shows what went wrong.
template <typename Result>
std::string message(const Result& r) {
  return r ? "success" : r.error().message();
}

struct LoopOptions {
  std::string device;               // this /dev/loopN, or the first free one
  std::vector<std::string> extra;   // more for losetup: "--sector-size", "4096"
  bool partitioned = false;         // one partition, from 1 MiB to the end, listed by the kernel
};

// A loop device over a file of `bytes` bytes, detached when the test ends.
// `error` says why none could be had (not root, no loop support).
class LoopDevice {
 public:
  LoopDevice(const std::string& backing, uint64_t bytes, const LoopOptions& opts = {});
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }
  // The first partition's node, for a partitioned device.
  std::string partition() const { return path_ + "p1"; }

 private:
  std::string path_;
  std::string error_;
};

// bench/slowdev.c (the FUSE device at `slowdev`, "" when built without
// libfuse3) mounted in a directory of ours, claiming `claimed` bytes, with
// `extra` arguments of its own (a fake's, a failing read's), and a loop
// device over its file. `error` says why none could be had.
class SlowStick {
 public:
  SlowStick(const std::string& slowdev, const std::string& dir, uint64_t claimed,
            const std::vector<std::string>& extra);
  ~SlowStick();
  SlowStick(const SlowStick&) = delete;
  SlowStick& operator=(const SlowStick&) = delete;
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] std::string path() const { return loop_ ? loop_->path() : ""; }

 private:
  std::string mnt_;
  pid_t daemon_ = -1;
  std::optional<LoopDevice> loop_;
  std::string error_;
};

}  // namespace testing_support

// Skips the test unless a loop device can be attached; CI runs as root and
// so runs these.
#define ATTACH_LOOP_OR_SKIP(var, backing, bytes, ...)                                   \
  ::testing_support::LoopDevice var((backing), (bytes) __VA_OPT__(, ) __VA_ARGS__);   \
  if (!var.error().empty()) GTEST_SKIP() << "needs a loop device: " << var.error()
