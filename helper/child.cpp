#include "child.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "cancel.h"

namespace helper {

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    killAndReap();
    pid_ = std::exchange(other.pid_, -1);
    cancelTarget_ = other.cancelTarget_;
  }
  return *this;
}

bool dieWithParent(pid_t parent) {
  // If the parent died before this took effect, no signal will come: the
  // child was handed to another parent.
  return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == parent;
}

Result<ChildProcess> ChildProcess::start(const std::function<void()>& body, bool passCancel) {
  const pid_t parent = ::getpid();
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  (void)::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Whatever it is doing, it must not outlive us.
    if (!dieWithParent(parent)) ::_exit(127);
    body();
    ::_exit(127);
  }
  const int err = errno;
  // Named while signals are still blocked: no cancel can fall in between.
  if (pid > 0 && passCancel) setCancelTarget(pid);
  (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail("fork: " + describeErrno(err));
  return ChildProcess(pid, passCancel);
}

Result<int> ChildProcess::wait() {
  // Until reaped it keeps its pid, so a cancel passed on to it meanwhile
  // cannot reach another process; after that, nothing is passed on.
  if (cancelTarget_) setCancelTarget(0);
  int status = 0;
  const int waited = waitChild(pid_, &status);
  pid_ = -1;
  if (waited < 0) return fail("wait: " + describeErrno(errno));
  return status;
}

Outcome ChildProcess::reap() {
  auto status = wait();
  if (!status) return std::unexpected(status.error());
  return describeEnd(*status);
}

Outcome describeEnd(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail("exited with status " + std::to_string(WEXITSTATUS(status)));
  }
  return fail("killed by signal " + std::to_string(WTERMSIG(status)));
}

void resetSignals(std::initializer_list<int> ignored) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : ignored) (void)::sigaction(sig, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void ChildProcess::killAndReap() {
  if (pid_ <= 0) return;
  (void)::kill(pid_, SIGKILL);
  if (auto ended = reap(); !ended) {
    // Killed, as it was meant to be: how it ended tells nothing.
  }
}

}  // namespace helper
