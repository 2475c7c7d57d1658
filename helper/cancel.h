// Stopping on request. A front end that runs us as root cannot always signal
// us (pkexec), but a root front end or a terminal can: SIGTERM, SIGINT and
// SIGHUP are caught, remembered, and passed on to the tool that is running.
// Long jobs look at cancelSignal() at each step and wind down cleanly.
#pragma once

#include <sys/types.h>

#include <string>

#include "sys.h"

namespace helper {

// Installs the handlers for SIGTERM, SIGINT and SIGHUP.
void catchCancelSignals();

// The signal that asked us to stop, or 0 if none has.
int cancelSignal();

// The child that a caught signal is passed on to, or 0 for none. If a signal
// came before the child was named here, the child gets it at once.
void setCancelTarget(pid_t child);

// "terminated", "interrupt", "hangup": the system's text, first letter lowered.
std::string describeSignal(int sig);

// Fails with describeSignal(cancelSignal()) once a signal asked us to stop.
Outcome checkCancel();

// Forgets a caught signal. For tests, which raise signals in their own process.
void clearCancelSignal();

}  // namespace helper
