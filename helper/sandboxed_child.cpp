#include "sandboxed_child.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace helper {

namespace {

// ---- The kinds' table ----

struct Policy {
  ChildKind kind;
  std::string_view name;  // what messages call it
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
    Policy{ChildKind::Decoder, "decompressor", true, true},
    Policy{ChildKind::MapParser, "block map parser", false, false},
    Policy{ChildKind::Encoder, "compressor", true, true, true},
};

const Policy& policyOf(ChildKind kind) {
  return *std::ranges::find(kPolicies, kind, &Policy::kind);
}

// ---- Giving up root ----

// The real-time signals glibc keeps for itself, below SIGRTMIN as programs
// see it: SIGCANCEL and SIGSETXID.
constexpr int kSignalCancel = 32;
constexpr int kSignalSetXid = 33;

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

// From here on the process may read `in` (in order or at offsets; none
// where it is -1; or write it, in order, where the policy says so), write `out` and take memory, and with the policy's
// threads run them; any other system call kills it. No executable memory
// can be made, no file opened, no process started.
bool confine(const Policy& policy, int in, int out, int stream) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's runtime, in test builds that are never shipped, makes
  // calls of its own around threads and exits (gettid, sched_getaffinity,
  // sigaltstack, ...): there they are logged instead of fatal.
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_LOG);
#else
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
#endif
  if (ctx == nullptr) return false;
  bool ok = true;
  auto allow = [&](int nr, unsigned count = 0, scmp_arg_cmp cmp = {}) {
    ok = ok && (count == 0 ? seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0)
                           : seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 1, cmp)) == 0;
  };
  if (in >= 0 && policy.writesInput) {
    allow(SCMP_SYS(write), 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(in)));
  } else if (in >= 0) {
    allow(SCMP_SYS(pread64), 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(in)));
    // In order, where the input is a pipe.
    allow(SCMP_SYS(read), 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(in)));
  }
  // The bytes we hand it, in order, where it has them from us.
  if (stream >= 0) {
    allow(SCMP_SYS(read), 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(stream)));
  }
  allow(SCMP_SYS(write), 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(out)));
  // Memory as malloc takes and gives it back (the heap's end, mappings of
  // its own for large blocks, moved when they grow), but never executable.
  for (int nr : {SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(brk), SCMP_SYS(munmap),
                 SCMP_SYS(mremap)}) {
    allow(nr);
  }
  allow(SCMP_SYS(mmap), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
  if (policy.threads) {
    for (int nr : {SCMP_SYS(madvise), SCMP_SYS(futex), SCMP_SYS(set_robust_list),
                   SCMP_SYS(rseq), SCMP_SYS(rt_sigprocmask), SCMP_SYS(sched_yield),
                   SCMP_SYS(clock_gettime)}) {
      allow(nr);
    }
    allow(SCMP_SYS(mprotect), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    // Threads, and nothing else clone can make: a thread shares this memory
    // and this filter.
    allow(SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
    // The C library's own handlers for its internal signals (thread
    // cancellation, set*id across threads), installed at the first thread.
    for (int sig : {kSignalCancel, kSignalSetXid}) {
      allow(SCMP_SYS(rt_sigaction), 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(sig)));
    }
    // clone3 passes its flags in memory, where a filter cannot look. Told it
    // does not exist, the C library falls back to clone.
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  }
  ok = ok && seccomp_load(ctx) == 0;
  seccomp_release(ctx);
  return ok;
}

}  // namespace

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

// ---- The child ----

void endChild(ChildStatus status) { ::_exit(status); }

Result<SandboxedChild> SandboxedChild::start(ChildKind kind, const Caller& as, int input,
                                             ChildWork& work, std::string name, int stream) {
  auto pipe = makePipe();
  if (!pipe) return std::unexpected(pipe.error());
  const Policy& policy = policyOf(kind);
  const pid_t parent = ::getpid();
  const int in = policy.reads ? input : -1;
  const int fed = policy.reads ? stream : -1;
  const int out = pipe->write.get();
  auto process = ChildProcess::start([&] {
    // A cancel is for the parent to act on: it kills us when it stops. A ^C
    // from a terminal reaches the whole process group, and would otherwise
    // end us first and show as a failure of ours instead of a cancel. A
    // reader gone and a size limit stay failed writes, as in the parent.
    resetSignals({SIGTERM, SIGINT, SIGHUP, SIGALRM, SIGPIPE, SIGXFSZ});
    const bool kept = in < 0    ? closeAllBut({out})
                      : fed < 0 ? closeAllBut({in, out})
                                : closeAllBut({in, out, fed});
    if (!kept || !dropRights(as, parent)) endChild(kChildNoSandbox);
    work.prepare();
    if (!confine(policy, in, out, fed)) endChild(kChildNoSandbox);
    work.run(out);
  });
  if (!process) return std::unexpected(process.error());
  // Only the child may hold the write end, or the pipe would never end.
  pipe->write.reset();
  return SandboxedChild(kind, std::move(*process), File::adopt(std::move(pipe->read), std::move(name)));
}

Outcome SandboxedChild::reap() {
  const std::string name(policyOf(kind_).name);
  auto status = process_.wait();
  if (!status) return fail(name + " " + status.error().message());
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == kChildNoSandbox) {
    return fail(name + " could not give up its rights");
  }
  if (auto ended = describeEnd(*status); !ended) return fail(name + " " + ended.error().message());
  return {};
}

}  // namespace helper
