#include "cancel.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "sys.h"

namespace helper {

namespace {

volatile sig_atomic_t caught = 0;
volatile sig_atomic_t target = 0;

// Async-signal-safe: stores the number and forwards it with kill(2).
void onCancel(int sig) {
  int saved = errno;
  caught = sig;
  if (target > 0) (void)::kill(static_cast<pid_t>(target), sig);
  errno = saved;
}

}  // namespace

void catchCancelSignals() {
  struct sigaction sa {};
  sa.sa_handler = onCancel;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a blocking wait (poll on a tool) returns EINTR and the
  // loop around it looks at the flag at once.
  sa.sa_flags = 0;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) (void)::sigaction(sig, &sa, nullptr);
}

int cancelSignal() { return caught; }

void setCancelTarget(pid_t child) {
  target = child;
  int sig = caught;
  if (child > 0 && sig != 0) (void)::kill(child, sig);
}

std::string describeSignal(int sig) {
  const char* desc = sigdescr_np(sig);
  if (desc == nullptr) return "signal " + std::to_string(sig);
  std::string text(desc);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Outcome checkCancel() {
  int sig = caught;
  if (sig != 0) return fail(describeSignal(sig));
  return {};
}

void clearCancelSignal() { caught = 0; }

}  // namespace helper
