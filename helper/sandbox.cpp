#include "sandbox.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "child.h"

namespace helper {

namespace {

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
  if (parent > 0 && !dieWithParent(parent)) return false;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> caps{};
  if (::syscall(SYS_capget, &header, caps.data()) < 0) return false;
  for (const auto& c : caps) {
    if (c.effective != 0 || c.permitted != 0) return false;
  }
  return true;
}

// From here on the process may read `in` (in order or at offsets) and
// `stream` (in order), write `out`, manage its memory and run threads; any
// other system call kills it. No executable memory can be made, no file
// opened, no process started.
bool confine(int in, int out, int stream) {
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
  allow(SCMP_SYS(pread64), 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(in)));
  // In order, where the image is a pipe.
  allow(SCMP_SYS(read), 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(in)));
  if (stream >= 0) allow(SCMP_SYS(read), 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(stream)));
  allow(SCMP_SYS(write), 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(out)));
  for (int nr : {SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(brk), SCMP_SYS(munmap),
                 SCMP_SYS(mremap), SCMP_SYS(madvise), SCMP_SYS(futex), SCMP_SYS(set_robust_list),
                 SCMP_SYS(rseq), SCMP_SYS(rt_sigprocmask), SCMP_SYS(sched_yield),
                 SCMP_SYS(clock_gettime)}) {
    allow(nr);
  }
  // Memory, but never executable memory.
  allow(SCMP_SYS(mmap), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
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

bool enterSandbox(int in, int out, const Caller& as, pid_t parent, int stream) {
  const bool kept = stream >= 0 ? closeAllBut({in, out, stream}) : closeAllBut({in, out});
  return kept && dropRights(as, parent) && confine(in, out, stream);
}

}  // namespace helper
