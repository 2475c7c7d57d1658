/*
 * Turns a list of paths into targets in two passes. The first gives each path an identity and
 * compares the identities pair by pair, ending the command at the first clash. Only then does the
 * second pass call findTarget on each path, in the order given.
 */
#include "device_set.h"

#include <sys/stat.h>

#include <fcntl.h>

#include <optional>

namespace helper {

namespace {

// What a path names, as far as telling two of them apart goes: a block
// device by its kernel names, anything else by its inode.
struct Identity {
  bool block = false;
  // st_rdev for a block device, otherwise the st_dev that makes the inode number unique; clash()
  // compares it only between two files that are not block devices.
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;  // a block device's, and its disk's
  std::string disk;
};

std::optional<Identity> identify(const std::string& path, const OnBehalf& caller, Syscalls& sys,
                                 const KernelRoots& roots) {
  // O_PATH gives a handle that stat works on without opening the device itself.
  auto handle = openAs(caller, path, O_PATH, sys);
  if (!handle) return std::nullopt;
  auto st = handle->stat();
  if (!st) return std::nullopt;
  if (!S_ISBLK(st->st_mode)) return Identity{false, st->st_dev, st->st_ino, {}, {}};
  auto names = findBlockNames(st->st_rdev, roots.blockDir);
  if (!names) return std::nullopt;
  return Identity{true, st->st_rdev, 0, names->name, names->disk};
}

// Why `a` and `b` may not both be written, or "" when they may.
std::string clash(const std::string& a, const Identity& x, const std::string& b,
                  const Identity& y) {
  const std::string pa = printable(a);
  const std::string pb = printable(b);
  if (x.block != y.block) return "";
  if (!x.block) return x.dev == y.dev && x.ino == y.ino ? pa + " and " + pb + " are the same device" : "";
  if (x.name == y.name) return pa + " and " + pb + " are the same device";
  // Tested before the disks are compared: sdb1, whose disk is sdb, is told as a partition of sdb,
  // while sdb1 and sdb2 fall through to the last test.
  if (x.disk == y.name) return pa + " is a partition of " + pb;
  if (y.disk == x.name) return pb + " is a partition of " + pa;
  if (x.disk == y.disk) return pa + " and " + pb + " are on the same disk";
  return "";
}

}  // namespace

Result<std::vector<Target>> findTargets(std::span<const std::string> paths, LockMode mode,
                                        const OnBehalf& caller, Syscalls& sys,
                                        const KernelRoots& roots) {
  std::vector<std::optional<Identity>> seen;
  seen.reserve(paths.size());
  for (const std::string& path : paths) seen.push_back(identify(path, caller, sys, roots));
  for (size_t i = 0; i < paths.size(); ++i) {
    // Starting past i takes each pair once and never a path with itself: three paths give 0-1, 0-2
    // and 1-2.
    for (size_t j = i + 1; j < paths.size(); ++j) {
      const std::optional<Identity>& x = seen[i];
      const std::optional<Identity>& y = seen[j];
      if (!x || !y) continue;
      if (std::string why = clash(paths[i], *x, paths[j], *y); !why.empty()) {
        return fail("failed to open device: " + why);
      }
    }
  }
  std::vector<Target> targets;
  targets.reserve(paths.size());
  for (const std::string& path : paths) {
    auto target = findTarget(path, mode, caller, sys, roots);
    // The targets found so far go with the vector, so the caller gets all of them or none.
    if (!target) return std::unexpected(target.error());
    targets.push_back(std::move(*target));
  }
  return targets;
}

}  // namespace helper
