// Giving up root for good, in a child process about to parse data that
// nobody vouches for (a compressed image). What such a child can still do is
// read one descriptor, write another, manage its memory and run threads.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "caller.h"

namespace helper {

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::optional<std::vector<gid_t>> groups;  // set only where we may (as root)
};

// Whose ids such a child gets: never root's. Under pkexec the caller's, whose
// data it is; root otherwise lends the work to the unprivileged user
// "nobody"; anyone else keeps their own.
Identity unprivilegedIdentity(const OnBehalf& caller);

// In the child: keeps only `in` and `out` open, becomes `as` for good (real,
// effective and saved ids) with no capabilities and no way to gain any, then
// loads a seccomp filter that kills the process on any system call but
// read and pread on `in`, write on `out`, memory without execution and threads.
// With `parent`, it still dies with that process after its ids changed,
// which made the kernel forget the earlier request (dieWithParent).
// False if any step failed; the process must then not go on.
bool enterSandbox(int in, int out, const Identity& as, pid_t parent = 0);

}  // namespace helper
