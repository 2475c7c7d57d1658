// The children's side of the sandbox: the seccomp filters (libseccomp),
// in the children's executable and in the tests' children, never in root's.
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "sandboxed_child.h"

namespace helper {

namespace {

// The real-time signals glibc keeps for itself, below SIGRTMIN as programs
// see it: SIGCANCEL and SIGSETXID.
constexpr int kSignalCancel = 32;
constexpr int kSignalSetXid = 33;

// From here on the process may read `in` (in order or at offsets; none
// where it is -1; or write it, in order, where the kind writes its input),
// write `out` and take memory, and with the policy's
// threads run them; any other system call kills it. No executable memory
// can be made, no file opened, no process started.
bool confine(const ChildRights& rights, int in, int out, int stream) {
  const bool threads = rights.threads;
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
  if (in >= 0 && rights.writesInput) {
    allow(SCMP_SYS(write), 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(in)));
  } else if (in >= 0) {
    allow(SCMP_SYS(pread64), 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(in)));
    // In order, where the input is a pipe, or from where a seek put it
    // (libblkid reads a table so).
    allow(SCMP_SYS(read), 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(in)));
    allow(SCMP_SYS(lseek), 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(in)));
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
  if (threads) {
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

void runConfined(ChildKind kind, ChildWork& work, int in, int out, int stream) {
  const ChildRights rights = childRights(kind);
  work.prepare();
  if (!confine(rights, rights.reads ? in : -1, out, rights.reads ? stream : -1)) {
    endChild(kChildNoSandbox);
  }
  work.run(out);
  // run ends the process itself; the compiler cannot see that through the
  // virtual call.
  endChild(kChildFailed);
}

Result<SandboxedChild> SandboxedChild::start(ChildKind kind, const Caller& as, int input,
                                             ChildWork& work, std::string name, int stream) {
  const bool reads = childRights(kind).reads;
  const int in = reads ? input : -1;
  const int fed = reads ? stream : -1;
  const std::array<int, 2> keep{in, fed};
  return launch(kind, as, keep, std::move(name),
                [&](int out) { runConfined(kind, work, in, out, fed); });
}

}  // namespace helper
