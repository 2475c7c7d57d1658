#include "sandboxed_child.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace helper {

namespace {

// Room for any descriptor's number and its NUL.
constexpr size_t kMostDigits = 16;

// ---- The kinds' table ----

struct Policy {
  ChildKind kind;
  std::string_view name;  // what messages call it
  std::string_view word;  // what the children's executable is told it is
  // Whether it keeps an input to read: else its pipe is all it holds.
  bool reads;
  // Threads, and what the C library and the codecs need around them
  // (futexes, thread arenas, their stacks' guard pages); else nothing but
  // memory as malloc takes it.
  bool threads;
  // Whether its input is the file it writes, in order, rather than reads.
  bool writesInput = false;
};

constexpr std::array kPolicies{
    Policy{ChildKind::Decoder, "decompressor", "decode", true, true},
    Policy{ChildKind::MapParser, "block map parser", "map", false, false},
    Policy{ChildKind::Encoder, "compressor", "encode", true, true, true},
    Policy{ChildKind::PartitionReader, "partition table reader", "partitions", true, false},
};

const Policy& policyOf(ChildKind kind) {
  return *std::ranges::find(kPolicies, kind, &Policy::kind);
}

// ---- Giving up root ----

// Becomes `as` for good: real, effective and saved ids alike, so
// there is no way back. Leaving uid 0 clears the permitted and effective
// capabilities; that is checked rather than trusted.
bool dropRights(const Caller& as, pid_t parent) {
  if (as.uid == 0) return false;
  // Only root may set the groups; anyone else keeps their own.
  if (::geteuid() == 0 && ::setgroups(as.groups.size(), as.groups.data()) < 0) return false;
  if (::setresgid(as.gid, as.gid, as.gid) < 0 || ::setresuid(as.uid, as.uid, as.uid) < 0) {
    return false;
  }
  // The change of ids cleared the parent-death signal: asked for again,
  // last, so that nothing after it can clear it once more.
  if (!dieWithParent(parent)) return false;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> caps{};
  if (::syscall(SYS_capget, &header, caps.data()) < 0) return false;
  for (const auto& c : caps) {
    if (c.effective != 0 || c.permitted != 0) return false;
  }
  return true;
}

}  // namespace

std::optional<ChildKind> childKindNamed(std::string_view word) {
  const auto* policy = std::ranges::find(kPolicies, word, &Policy::word);
  if (policy == kPolicies.end()) return std::nullopt;
  return policy->kind;
}

std::string_view childKindWord(ChildKind kind) { return policyOf(kind).word; }

ChildRights childRights(ChildKind kind) {
  const Policy& policy = policyOf(kind);
  return {.reads = policy.reads, .threads = policy.threads, .writesInput = policy.writesInput};
}

Caller unprivilegedIdentity(const OnBehalf& caller) {
  if (caller && caller->uid != 0) return *caller;
  if (::geteuid() != 0) return {::getuid(), ::getgid(), {}};
  Caller nobody{65534, 65534, {}};
  if (const passwd* pw = ::getpwnam("nobody"); pw != nullptr && pw->pw_uid != 0) {
    nobody.uid = pw->pw_uid;
    nobody.gid = pw->pw_gid;
  }
  return nobody;
}

// ---- Frames ----

std::string encodeFrame(uint32_t type, int64_t a, int64_t b, int64_t c, std::string_view payload) {
  if (payload.size() > kMostPayload) payload = payload.substr(0, kMostPayload);
  const FrameHead head{type, static_cast<uint32_t>(payload.size()), a, b, c};
  std::string bytes(sizeof head, '\0');
  std::memcpy(bytes.data(), &head, sizeof head);
  return bytes.append(payload);
}

void sendFrames(int out, std::string_view frames) {
  // No handler of ours runs in the child: no signal cuts a write short with
  // EINTR, and a failed write means we have gone.
  while (!frames.empty()) {
    const ssize_t n = ::write(out, frames.data(), frames.size());
    if (n <= 0) endChild(kChildFailed);
    frames.remove_prefix(static_cast<size_t>(n));
  }
}

void sendFrame(int out, uint32_t type, int64_t a, int64_t b, int64_t c, std::string_view payload) {
  // On the stack: a decoder sends one for every chunk, and a child that
  // ran out of memory still says so.
  std::array<char, sizeof(FrameHead) + kMostPayload> bytes{};
  payload = payload.substr(0, std::min(payload.size(), kMostPayload));
  const FrameHead head{type, static_cast<uint32_t>(payload.size()), a, b, c};
  std::memcpy(bytes.data(), &head, sizeof head);
  std::ranges::copy(payload, bytes.begin() + sizeof head);
  sendFrames(out, {bytes.data(), sizeof head + payload.size()});
}

std::optional<Frame> takeFrame(std::string_view& bytes) {
  Frame frame;
  if (bytes.size() < sizeof frame.head) return std::nullopt;
  std::memcpy(&frame.head, bytes.data(), sizeof frame.head);
  const std::string_view rest = bytes.substr(sizeof frame.head);
  if (frame.head.length > kMostPayload || frame.head.length > rest.size()) return std::nullopt;
  frame.payload = rest.substr(0, frame.head.length);
  bytes = rest.substr(frame.head.length);
  return frame;
}

Result<FrameReader::Got> FrameReader::next() {
  frame_ = {};
  auto n = pipe_.readFull({reinterpret_cast<char*>(&frame_.head), sizeof frame_.head});
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return Got::Closed;
  if (*n < sizeof frame_.head || frame_.head.length > kMostPayload) return Got::Torn;
  auto got = pipe_.readFull({payload_, frame_.head.length});
  if (!got) return std::unexpected(got.error());
  if (*got < frame_.head.length) return Got::Torn;
  frame_.payload = {payload_, frame_.head.length};
  return Got::Frame;
}

// ---- The children's executable ----

namespace {

ChildProgram& opened() {
  static ChildProgram program;
  return program;
}

}  // namespace

Result<ChildProgram> ChildProgram::open(const std::string& path) {
  const auto refused = [&path](std::string_view reason) {
    return fail("cannot run the decoder " + printable(path) + ": " + std::string(reason));
  };
  // O_PATH: root needs no read right to it, only the children need the
  // right to run it, which is checked here on its mode.
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return refused(describeErrno(errno));
  ChildProgram program;
  program.fd_ = Fd(fd, realSyscalls());
  program.path_ = path;
  struct stat st{};
  if (::fstat(fd, &st) < 0) return refused(describeErrno(errno));
  if (!S_ISREG(st.st_mode)) return refused("not a regular file");
  if ((st.st_mode & S_IXOTH) == 0) return refused("not executable by every user");
  return program;
}

const ChildProgram& ChildProgram::ours() { return opened(); }

void ChildProgram::use(ChildProgram program) { opened() = std::move(program); }

// ---- The child ----

void endChild(ChildStatus status) { ::_exit(status); }

Result<SandboxedChild> SandboxedChild::launch(ChildKind kind, const Caller& as,
                                              std::span<const int> keep, std::string name,
                                              const std::function<void(int out)>& then) {
  auto pipe = makePipe();
  if (!pipe) return std::unexpected(pipe.error());
  const pid_t parent = ::getpid();
  const int out = pipe->write.get();
  // Made before the fork: the child allocates nothing.
  std::vector<int> kept;
  kept.reserve(keep.size() + 1);
  for (int fd : keep) {
    if (fd >= 0) kept.push_back(fd);
  }
  kept.push_back(out);
  auto process = ChildProcess::start([&] {
    // A cancel is for the parent to act on: it kills us when it stops. A ^C
    // from a terminal reaches the whole process group, and would otherwise
    // end us first and show as a failure of ours instead of a cancel. A
    // reader gone and a size limit stay failed writes, as in the parent.
    resetSignals({SIGTERM, SIGINT, SIGHUP, SIGALRM, SIGPIPE, SIGXFSZ});
    if (!closeAllBut(kept) || !dropRights(as, parent)) {
      endChild(kChildNoSandbox);
    }
    then(out);
    endChild(kChildNotRun);
  });
  if (!process) return std::unexpected(process.error());
  // Only the child may hold the write end, or the pipe would never end.
  pipe->write.reset();
  return SandboxedChild(kind, std::move(*process), File::adopt(std::move(pipe->read), std::move(name)));
}

Result<SandboxedChild> SandboxedChild::execute(ChildKind kind, const Caller& as,
                                               std::initializer_list<int> keep,
                                               const std::vector<std::string>& args,
                                               std::string name, const ChildProgram& program) {
  // Everything the child passes to the exec is made before the fork: it
  // allocates nothing in between. The pipe's number is known only once the
  // pipe is made, so the child writes it into a place kept for it.
  std::vector<std::string> words{"quilmora-decoder", std::string(policyOf(kind).word),
                                 std::string(kMostDigits, '\0')};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<int> held(keep);
  // Kept through the fork for the exec alone: close-on-exec, so the child
  // never holds it once it runs. An unopened one fails the exec.
  held.push_back(program.fd());
  char* noEnvironment[] = {nullptr};
  return launch(kind, as, held, std::move(name), [&](int out) {
    // The descriptors it is handed keep their numbers across the exec.
    for (int fd : keep) {
      if (fd >= 0 && ::fcntl(fd, F_SETFD, 0) < 0) return;
    }
    if (::fcntl(out, F_SETFD, 0) < 0) return;
    const auto [end, ec] = std::to_chars(argv[2], argv[2] + kMostDigits - 1, out);
    if (ec != std::errc()) return;
    *end = '\0';
    // An empty environment: nothing of root's caller steers the loader.
    (void)::execveat(program.fd(), "", argv.data(), noEnvironment, AT_EMPTY_PATH);
  });
}

Outcome SandboxedChild::reap() {
  const std::string name(policyOf(kind_).name);
  auto status = process_.wait();
  if (!status) return fail(name + " " + status.error().message());
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == kChildNoSandbox) {
    return fail(name + " could not give up its rights");
  }
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == kChildNotRun) {
    return fail(name + " could not be run");
  }
  if (auto ended = describeEnd(*status); !ended) return fail(name + " " + ended.error().message());
  return {};
}

}  // namespace helper
