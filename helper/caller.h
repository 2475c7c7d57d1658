// Whose rights a path is opened with. Started by pkexec we run as root for
// somebody else; root is lent for the block device they asked for and for
// nothing else, so every other path is opened with that user's own rights.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys.h"

namespace helper {

struct Caller {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary, the primary one included
};

// Nothing means nobody else: paths are opened with our own rights.
using OnBehalf = std::optional<Caller>;

// The user behind `pkexecUid` (pkexec's PKEXEC_UID, null when unset), with
// their primary and supplementary groups. Only root borrows: with a real uid
// other than 0 we have no rights to lend and the variable is ignored.
Result<OnBehalf> callerFromPkexec(const char* pkexecUid, uid_t realUid = ::getuid());

// Opens `path` with the caller's rights: effective ids and groups switched to
// theirs around the open and back after it.
Result<File> openAs(const OnBehalf& caller, const std::string& path, int flags,
                    Syscalls& sys = realSyscalls());

// Opens the very file that `handle` (an O_PATH descriptor) names, with the
// caller's rights, as openAs does.
Result<File> reopenAs(const OnBehalf& caller, const File& handle, int flags);

// Runs `act` (a rename, an unlink) with the caller's rights, as openAs
// does; a failure to switch ids is told as "<op> <path>: ...".
Outcome actAs(const OnBehalf& caller, std::string_view op, const std::string& path,
              const std::function<Outcome()>& act);

}  // namespace helper
