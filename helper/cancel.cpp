#include "cancel.h"

#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace helper {

namespace {

// What asked us to stop: 0 for nothing yet, a signal number, or kOutputClosed.
// The first reason stays: it is the one that broke the command off.
constexpr sig_atomic_t kOutputClosed = -1;
volatile sig_atomic_t caught = 0;
volatile sig_atomic_t target = 0;
volatile sig_atomic_t watched = -1;

constexpr int kTick = SIGALRM;

// The cancel signals and the tick: blocked while a reason is recorded, so
// that two reasons cannot race for the first place.
sigset_t recorders() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP, kTick}) sigaddset(&set, s);
  return set;
}

// Async-signal-safe, as is all of what the handlers below call. Runs with
// recorders() blocked.
void record(sig_atomic_t why, int forward) {
  if (caught == 0) caught = why;
  if (target > 0) (void)::kill(static_cast<pid_t>(target), forward);
}

void onCancel(int sig) {
  int saved = errno;
  record(sig, sig);
  errno = saved;
}

// Whether nobody reads `fd` any more. Async-signal-safe.
bool readerGone(int fd) {
  pollfd p{fd, 0, 0};
  return fd >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// A tick has done its main work by arriving: the call it broke off sees
// EINTR. It also looks whether the reader of standard output is gone.
void onTick(int /*sig*/) {
  int saved = errno;
  if (caught == 0 && readerGone(watched)) record(kOutputClosed, SIGTERM);
  errno = saved;
}

// "terminated", "interrupt", "hangup": the system's text, first letter lowered.
std::string describeSignal(int sig) {
  const char* desc = sigdescr_np(sig);
  if (desc == nullptr) return "signal " + std::to_string(sig);
  return lowerFirst(desc);
}

// No SA_RESTART: a blocking call returns EINTR, and the one rule for
// making it again (sys.h: again) looks at the cancel at once.
void handle(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_mask = recorders();
  sa.sa_flags = 0;
  (void)::sigaction(sig, &sa, nullptr);
}

}  // namespace

void catchCancelSignals() {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) handle(sig, onCancel);
}

Result<OutputWatch> watchOutput(int fd, std::chrono::milliseconds period) {
  watched = fd;
  handle(kTick, onTick);
  sigevent ev{};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = kTick;
  timer_t timer{};
  if (::timer_create(CLOCK_MONOTONIC, &ev, &timer) < 0) {
    return fail("failed to watch standard output: timer_create: " + describeErrno(errno));
  }
  OutputWatch watch(timer);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(period);
  const timespec every{secs.count(), std::chrono::nanoseconds(period - secs).count()};
  const itimerspec ticks{every, every};
  if (::timer_settime(timer, 0, &ticks, nullptr) < 0) {
    return fail("failed to watch standard output: timer_settime: " + describeErrno(errno));
  }
  return watch;
}

OutputWatch::OutputWatch(OutputWatch&& other) noexcept
    : timer_(other.timer_), armed_(std::exchange(other.armed_, false)) {}

OutputWatch::~OutputWatch() {
  if (!armed_) return;
  (void)::timer_delete(timer_);
  watched = -1;
  armed_ = false;
}

bool cancelPending() { return caught != 0; }

void noteOutputClosed() {
  const sigset_t block = recorders();
  sigset_t old;
  (void)::pthread_sigmask(SIG_BLOCK, &block, &old);
  record(kOutputClosed, SIGTERM);
  (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void setCancelTarget(pid_t child) {
  target = child;
  int why = caught;
  if (child > 0 && why != 0) (void)::kill(child, why == kOutputClosed ? SIGTERM : why);
}

Outcome checkCancel() {
  int why = caught;
  if (why == kOutputClosed) return fail("standard output closed");
  if (why != 0) return fail(describeSignal(why));
  return {};
}

Outcome keepGoing(int output) {
  if (readerGone(output)) noteOutputClosed();
  return checkCancel();
}

std::thread startWorker(std::function<void()> work) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  (void)pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread worker;
  try {
    worker = std::thread(std::move(work));
  } catch (const std::system_error&) {
    worker = std::thread();  // none to be had: the caller does without
  } catch (...) {
    (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return worker;
}

void clearCancelSignal() { caught = 0; }

}  // namespace helper
