// Giving up root for good, in a child process about to parse data that
// nobody vouches for (a compressed image). What such a child can still do is
// read one descriptor, write another, manage its memory and run threads.
#pragma once

#include <sys/types.h>

#include "caller.h"

namespace helper {

// Whose ids such a child gets: never root's. Under pkexec the caller's, whose
// data it is; root otherwise lends the work to the unprivileged user
// "nobody"; anyone else keeps their own.
Caller unprivilegedIdentity(const OnBehalf& caller);

// In the child: keeps only `in` and `out` open (and `stream`, where one is
// given), becomes `as` for good (real, effective and saved ids) with no
// capabilities and no way to gain any, then loads a seccomp filter that
// kills the process on any system call but read and pread on `in`, read on
// `stream`, write on `out`, memory without execution and threads.
// With `parent`, it still dies with that process after its ids changed,
// which made the kernel forget the earlier request (dieWithParent).
// False if any step failed; the process must then not go on.
bool enterSandbox(int in, int out, const Caller& as, pid_t parent = 0, int stream = -1);

}  // namespace helper
