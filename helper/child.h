// A child process of ours, forked to run code of ours (no exec), owned the way
// a descriptor is: it is killed and reaped on every path that drops it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <utility>

#include "sys.h"

namespace helper {

// In a child: makes the kernel kill it (SIGKILL) when `parent` ends. False
// if `parent` has ended already: the signal was then never going to come.
// The kernel forgets the request when the child's ids change (prctl(2)), so
// a child that changes them asks again afterwards.
bool dieWithParent(pid_t parent);

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), cancelTarget_(other.cancelTarget_) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed (SIGKILL) and reaped.
  ~ChildProcess() { killAndReap(); }

  // Forks; the child runs `body`, which must end the process itself (_exit)
  // and never return. Signals stay blocked across the fork, so that none of
  // our handlers runs in the child: `body` sets up its own. The child dies
  // with us (dieWithParent) before `body` runs; a body that changes its ids
  // asks for that again. With `passCancel`, a
  // cancel is passed on to it until it is reaped (cancel.h), one that came
  // before the fork included.
  static Result<ChildProcess> start(const std::function<void()>& body, bool passCancel = false);

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Waits for the child to end: its wait status, or "wait: <reason>". It is
  // ours no longer afterwards.
  Result<int> wait();
  // wait(), told as describeEnd tells it.
  Outcome reap();
  void killAndReap();

 private:
  ChildProcess(pid_t pid, bool cancelTarget) : pid_(pid), cancelTarget_(cancelTarget) {}
  pid_t pid_ = -1;
  bool cancelTarget_ = false;
};

// How a child ended, from its wait status: success for exit status 0, else
// "exited with status N" or "killed by signal N".
Outcome describeEnd(int status);

// In a child: every signal's action back to the default but those of
// `ignored`, which are ignored, and none blocked. Signals stay blocked
// across ChildProcess::start so that none reaches our own handlers before
// this.
void resetSignals(std::initializer_list<int> ignored = {});

}  // namespace helper
