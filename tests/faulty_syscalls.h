// A system-call seam for tests: every call passes through to the system
// unless a hook forces a fault, and the calls made on the image, the device
// and the progress descriptor are logged in order.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support.h"
#include "sys.h"

namespace testing_support {

// What a forced call returns instead of the real one: `ret` < 0 fails with
// `err`; 0 transfers nothing; a positive `ret` lets only that many bytes through.
struct Fault {
  long ret;
  int err = 0;
};
// Called with the 1-based number of the call; nothing means "do the real call".
using Hook = std::function<std::optional<Fault>(int nth)>;

// Forces `fault` on call number `nth` alone.
inline Hook onCall(int nth, Fault fault) {
  return [=](int n) { return n == nth ? std::optional<Fault>{fault} : std::nullopt; };
}

// Passes every call through to the system, except where a hook forces a fault,
// and keeps a log of what was opened, written and closed, in order.
class FaultySyscalls : public helper::Syscalls {
 public:
  FaultySyscalls(std::string iso, std::string device, int progressFd)
      : iso_(std::move(iso)), device_(std::move(device)), progressFd_(progressFd) {}

  Hook onOpen, onStat, onRead, onWrite, onFsync, onSyncRange, onProgress;
  // Reads of one file alone ("iso" or "device"), counted for that file.
  std::map<std::string, Hook> onReadOf;
  std::vector<std::string> log;

  int open(const char* path, int flags) override {
    std::string name = path == iso_ ? "iso" : path == device_ ? "device" : path;
    // A reopen through a path handle opens the same file again.
    if (name.starts_with("/proc/self/fd/")) name = names_[std::stoi(name.substr(14))];
    // A path handle is how a device is found; opening it for real comes after.
    const bool handle = (flags & O_PATH) != 0;
    log.push_back((handle ? "find " : "open ") + name);
    if (auto f = fire(onOpen, opens_)) return static_cast<int>(fail(*f));
    int fd = helper::Syscalls::open(path, flags);
    if (fd >= 0) names_[fd] = name;
    if (fd >= 0) handles_[fd] = handle;
    return fd;
  }
  int fstat(int fd, struct stat* st) override {
    if (auto f = fire(onStat, stats_)) return static_cast<int>(fail(*f));
    return helper::Syscalls::fstat(fd, st);
  }
  ssize_t read(int fd, void* buf, size_t len) override {
    auto own = fire(onReadOf[names_[fd]], readsOf_[names_[fd]]);
    if (auto f = own ? own : fire(onRead, reads_)) {
      if (f->ret <= 0) return fail(*f);
      len = std::min(len, static_cast<size_t>(f->ret));
    }
    return helper::Syscalls::read(fd, buf, len);
  }
  ssize_t write(int fd, const void* buf, size_t len) override {
    if (fd == progressFd_) {
      std::string line(static_cast<const char*>(buf), len - 1);
      if (auto f = fire(onProgress, lines_)) {
        log.push_back(line + " (failed)");
        return fail(*f);
      }
      log.push_back(line);
      return helper::Syscalls::write(fd, buf, len);
    }
    log.push_back("write " + std::to_string(len));
    if (auto f = fire(onWrite, writes_)) {
      if (f->ret <= 0) return fail(*f);
      len = std::min(len, static_cast<size_t>(f->ret));
    }
    return helper::Syscalls::write(fd, buf, len);
  }
  // A write that says where it goes is logged with its offset, and is
  // forced to fail as a plain write is.
  ssize_t pwrite(int fd, const void* buf, size_t len, int64_t offset) override {
    log.push_back("write " + std::to_string(len) + " at " + std::to_string(offset));
    if (auto f = fire(onWrite, writes_)) {
      if (f->ret <= 0) return fail(*f);
      len = std::min(len, static_cast<size_t>(f->ret));
    }
    return helper::Syscalls::pwrite(fd, buf, len, offset);
  }
  // Runs before each read that says where it comes from, with the name of
  // the file read ("iso", "device"), where and how much: a test can change
  // the medium under a read-back there. Not logged; forced to fail or come
  // back short as a plain read is, and counted with them.
  std::function<void(const std::string& name, int64_t offset, size_t len)> beforePread;
  ssize_t pread(int fd, void* buf, size_t len, int64_t offset) override {
    if (beforePread) beforePread(names_[fd], offset, len);
    auto own = fire(onReadOf[names_[fd]], readsOf_[names_[fd]]);
    if (auto f = own ? own : fire(onRead, reads_)) {
      if (f->ret <= 0) return fail(*f);
      len = std::min(len, static_cast<size_t>(f->ret));
    }
    return helper::Syscalls::pread(fd, buf, len, offset);
  }
  int fsync(int fd) override {
    log.push_back("fsync");
    if (auto f = fire(onFsync, syncs_)) return static_cast<int>(fail(*f));
    return helper::Syscalls::fsync(fd);
  }
  // Logged by chunk number: "write-out 2" starts chunk 2 on its way, "wait 1"
  // waits until chunk 1 is on the device, "drop 1" lets the cache forget it.
  int syncRange(int fd, int64_t offset, int64_t len, unsigned flags) override {
    const std::string chunk = std::to_string(offset / static_cast<int64_t>(kMiB));
    log.push_back((flags & SYNC_FILE_RANGE_WAIT_AFTER ? "wait " : "write-out ") + chunk);
    if (auto f = fire(onSyncRange, ranges_)) return static_cast<int>(fail(*f));
    return helper::Syscalls::syncRange(fd, offset, len, flags);
  }
  int advise(int fd, int64_t offset, int64_t len, int advice) override {
    log.push_back("drop " + std::to_string(offset / static_cast<int64_t>(kMiB)));
    return helper::Syscalls::advise(fd, offset, len, advice);
  }
  int close(int fd) override {
    log.push_back((handles_[fd] ? "release " : "close ") + names_[fd]);
    return helper::Syscalls::close(fd);
  }

 private:
  static std::optional<Fault> fire(const Hook& hook, int& count) {
    ++count;
    return hook ? hook(count) : std::nullopt;
  }
  static long fail(const Fault& f) {
    errno = f.err;
    return f.ret;
  }

  std::string iso_, device_;
  int progressFd_;
  std::map<int, std::string> names_;
  std::map<int, bool> handles_;
  std::map<std::string, int> readsOf_;
  int opens_ = 0, stats_ = 0, reads_ = 0, writes_ = 0, syncs_ = 0, ranges_ = 0, lines_ = 0;
};

}  // namespace testing_support
