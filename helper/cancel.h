// Stopping on request. A front end that runs us as root cannot always signal
// us (pkexec), but it can always close its end of our standard output; a root
// front end or a terminal can also send SIGTERM, SIGINT or SIGHUP. Either is
// a cancel: it is remembered, passed on to the tool that is running, and it
// breaks off whatever blocking call we are in (sys.cpp then gives that call
// up instead of making it again). Long jobs also look at checkCancel() at
// each step and wind down cleanly.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <thread>

#include "error.h"

namespace helper {

// Installs the handlers for SIGTERM, SIGINT and SIGHUP.
void catchCancelSignals();

// While it lives, looks every `period` whether anyone still reads `fd`: a
// pipe whose reader is gone polls as POLLERR, a socket whose peer closed it
// as POLLHUP. Either is recorded as a cancel ("standard output closed") and
// passed on to the running tool as SIGTERM. Each look is a SIGALRM, handled
// without SA_RESTART, so it also breaks off a blocking call: a cancel of any
// kind is acted on within one period, even by a call that started just after
// the cancel came.
class OutputWatch {
 public:
  OutputWatch() = default;
  OutputWatch(OutputWatch&& other) noexcept;
  OutputWatch& operator=(OutputWatch&& other) = delete;
  OutputWatch(const OutputWatch&) = delete;
  OutputWatch& operator=(const OutputWatch&) = delete;
  ~OutputWatch();

 private:
  friend Result<OutputWatch> watchOutput(int fd, std::chrono::milliseconds period);
  explicit OutputWatch(timer_t timer) : timer_(timer), armed_(true) {}
  timer_t timer_{};
  bool armed_ = false;
};

// Starts the watch on `fd`; fails only if no timer can be had.
Result<OutputWatch> watchOutput(int fd, std::chrono::milliseconds period =
                                            std::chrono::milliseconds(200));

// Whether a cancel of either kind has come.
bool cancelPending();

// Records that the reader of standard output is gone, when a progress line
// or a poll tells us so between two looks of the watch.
void noteOutputClosed();

// The child that a cancel is passed on to, or 0 for none. If a cancel came
// before the child was named here, the child gets it at once.
void setCancelTarget(pid_t child);

// Fails with the reason of the first cancel that came: the signal's
// description ("terminated", "interrupt", "hangup"), or "standard output
// closed".
Outcome checkCancel();

// Whether to go on with the next step of a long job: checkCancel(), and
// first a look, without writing, whether the reader of `output` is gone: a
// pipe whose reading end is closed polls as POLLERR, a socket whose peer
// closed it (front ends built on an event loop hand their children socket
// pairs) as POLLHUP. That is recorded as a cancel. A front end can so cancel
// even a copy that prints no lines (an image of unknown size), and a copy
// stops before its next chunk, not after it.
Outcome keepGoing(int output);

// Starts `work` on a thread of its own that blocks every signal, so that
// a cancel's signal always reaches the main thread and breaks off the call
// it is in. A thread that is not joinable where none could be had.
std::thread startWorker(std::function<void()> work);

// Forgets a cancel. For tests, which raise signals in their own process.
void clearCancelSignal();

}  // namespace helper
