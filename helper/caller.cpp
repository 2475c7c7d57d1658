#include "caller.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace helper {

namespace {

// The ids we run with while the caller's are borrowed. Only the effective
// ones change: the real and saved uid stay 0, which is what lets us switch
// back, and which keeps the caller from signalling or tracing us meanwhile.
class Borrowed {
 public:
  static Result<Borrowed> become(const Caller& caller) {
    Borrowed b;
    int n = ::getgroups(0, nullptr);
    if (n < 0) return fail("getgroups: " + describeErrno(errno));
    b.groups_.resize(static_cast<size_t>(n));
    if (::getgroups(n, b.groups_.data()) < 0) return fail("getgroups: " + describeErrno(errno));
    b.egid_ = ::getegid();
    b.euid_ = ::geteuid();
    if (::setgroups(caller.groups.size(), caller.groups.data()) < 0 ||
        ::setresgid(static_cast<gid_t>(-1), caller.gid, static_cast<gid_t>(-1)) < 0 ||
        ::setresuid(static_cast<uid_t>(-1), caller.uid, static_cast<uid_t>(-1)) < 0) {
      Error err = Error("become uid " + std::to_string(caller.uid) + ": " + describeErrno(errno));
      // Half switched is worse than either: a failure to switch back wins.
      if (auto back = b.restore(); !back) return std::unexpected(back.error());
      return std::unexpected(err);
    }
    return b;
  }

  Outcome restore() {
    if (::setresuid(static_cast<uid_t>(-1), euid_, static_cast<uid_t>(-1)) < 0 ||
        ::setresgid(static_cast<gid_t>(-1), egid_, static_cast<gid_t>(-1)) < 0 ||
        ::setgroups(groups_.size(), groups_.data()) < 0) {
      return fail("restore uid " + std::to_string(euid_) + ": " + describeErrno(errno));
    }
    return {};
  }

 private:
  Borrowed() = default;
  std::vector<gid_t> groups_;
  gid_t egid_ = 0;
  uid_t euid_ = 0;
};

}  // namespace

Result<OnBehalf> callerFromPkexec(const char* pkexecUid, uid_t realUid) {
  if (pkexecUid == nullptr || realUid != 0) return OnBehalf{};
  const std::string text(pkexecUid);
  Caller c;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), c.uid);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return fail("invalid PKEXEC_UID: " + printable(text));
  }
  // getpwuid's record lives in static storage: copy out what we need at once.
  errno = 0;
  const passwd* pw = ::getpwuid(c.uid);
  if (pw == nullptr) {
    // Not found leaves errno alone; a failed lookup (NSS, memory) sets it.
    const std::string why = errno != 0 ? describeErrno(errno) : "no such user";
    return fail("invalid PKEXEC_UID: " + printable(text) + ": " + why);
  }
  c.gid = pw->pw_gid;
  const std::string name(pw->pw_name);
  int n = 16;
  for (;;) {
    c.groups.resize(static_cast<size_t>(n));
    int got = n;
    if (::getgrouplist(name.c_str(), c.gid, c.groups.data(), &got) >= 0) {
      c.groups.resize(static_cast<size_t>(got));
      break;
    }
    if (got <= n) return fail("invalid PKEXEC_UID: " + printable(text) + ": cannot list groups");
    n = got;
  }
  return OnBehalf{std::move(c)};
}

namespace {

// Runs `act` with the caller's ids switched in, and ours back after it; a
// failure to switch is told as `op` on `path`.
template <typename Act>
auto asCaller(const Caller& caller, std::string_view op, const std::string& path, const Act& act)
    -> decltype(act()) {
  auto as = Borrowed::become(caller);
  if (!as) return std::unexpected(as.error().wrap(std::string(op) + " " + printable(path)));
  auto done = act();
  if (auto back = as->restore(); !back) {
    return std::unexpected(back.error().wrap(std::string(op) + " " + printable(path)));
  }
  return done;
}

}  // namespace

Result<File> openAs(const OnBehalf& caller, const std::string& path, int flags, Syscalls& sys) {
  if (!caller) return File::open(path, flags, sys);
  return asCaller(*caller, "open", path, [&] { return File::open(path, flags, sys); });
}

Result<File> reopenAs(const OnBehalf& caller, const File& handle, int flags) {
  if (!caller) return File::reopen(handle, flags);
  return asCaller(*caller, "open", handle.path(), [&] { return File::reopen(handle, flags); });
}

Outcome actAs(const OnBehalf& caller, std::string_view op, const std::string& path,
              const std::function<Outcome()>& act) {
  if (!caller) return act();
  return asCaller(*caller, op, path, act);
}

}  // namespace helper
