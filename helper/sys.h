// The system layer: descriptor ownership, files that name their path in
// every error, and the one place where EINTR and short transfers are dealt with.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"

namespace helper {

// The raw calls made on files. Each returns what the system call returns and
// leaves errno set on failure. The defaults are the real calls; tests derive
// from this to force faults and to record the order of calls.
class Syscalls {
 public:
  virtual ~Syscalls() = default;
  virtual int open(const char* path, int flags);
  virtual int fstat(int fd, struct stat* st);
  virtual int blockDeviceSize(int fd, uint64_t* bytes);
  virtual ssize_t read(int fd, void* buf, size_t len);
  virtual ssize_t write(int fd, const void* buf, size_t len);
  virtual ssize_t pread(int fd, void* buf, size_t len, int64_t offset);
  virtual ssize_t pwrite(int fd, const void* buf, size_t len, int64_t offset);
  virtual int fsync(int fd);
  virtual int close(int fd);
  // sync_file_range(2).
  virtual int syncRange(int fd, int64_t offset, int64_t len, unsigned flags);
  // fallocate(2).
  virtual int fallocate(int fd, int mode, int64_t offset, int64_t len);
  // posix_fadvise(3), but -1 with errno set on failure like the rest.
  virtual int advise(int fd, int64_t offset, int64_t len, int advice);
  virtual int flock(int fd, int op);
  virtual int fstatfs(int fd, struct statfs* st);
  // fcntl(F_SETFL): the file status flags, O_DIRECT among them.
  virtual int setStatusFlags(int fd, int flags);
  virtual int getStatusFlags(int fd);
  // BLKSSZGET: the smallest unit a block device reads or writes.
  virtual int logicalBlockSize(int fd, int* bytes);
  // BLKFLSBUF: drops a block device's cached pages.
  virtual int flushBlockCache(int fd);
  // BLKROGET: whether the kernel holds a block device read-only.
  virtual int readOnlyFlag(int fd, int* readOnly);
  // open(2) of a new file, O_CREAT | O_EXCL, with `mode`.
  virtual int create(const char* path, int flags, mode_t mode);
  // renameat2(2) with RENAME_NOREPLACE: nothing at `to` is ever replaced.
  virtual int renameNoReplace(const char* from, const char* to);
  virtual int unlink(const char* path);
};

Syscalls& realSyscalls();

// Whether a call that failed with `rc` is to be made again: only if a signal
// broke it off (EINTR) and nobody asked us to stop (cancel.h). A cancel's own
// signal, or the output watch's next tick, breaks off any call that blocks
// (an open of a FIFO, a read of a silent pipe, a write to a full one, a
// lock); giving the call up then is what lets a cancel end the command
// within a tick.
bool again(long rc);

// One write(2) of `data` to `fd` through `sys`, made again while again()
// says so: what the write returned, errno set on failure. A line below
// PIPE_BUF goes to a pipe whole or not at all.
ssize_t writeOnce(Syscalls& sys, int fd, std::span<const char> data);

// poll(2), with a signal that broke it off counted as nothing ready: the
// caller looks at the cancel and the clock before it waits again.
int pollReady(std::span<pollfd> fds, int timeoutMs);

// waitpid(2) for `pid`, made again after every signal, a cancel's too: the
// child has been passed the cancel and is ending. 0 with its status, or -1
// with errno set.
int waitChild(pid_t pid, int* status);

// Writes every byte of `pieces`, in one write where `fd` takes it, resuming
// where a signal cut it short, and gives up only when `fd` fails. It
// allocates nothing, so that it works when memory has run out; it is the
// last word, a cancel's included, so a cancel does not end it.
void writeAllOf(int fd, std::initializer_list<std::string_view> pieces);

// Closes every descriptor but those in `keep`, whatever whoever started us
// left open; for a child about to run something else. Async-signal-safe.
bool closeAllBut(std::initializer_list<int> keep);
bool closeAllBut(std::span<const int> keep);

// Owns one descriptor and closes it, through the calls that opened it, when it
// goes out of scope. The result of closing is ignored: by then there is
// nobody left to tell.
class Fd {
 public:
  Fd() = default;
  Fd(int fd, Syscalls& sys) : fd_(fd), sys_(&sys) {}
  Fd(Fd&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), sys_(other.sys_) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
  Syscalls* sys_ = nullptr;
};

// Both ends of a pipe, close-on-exec. "pipe: <reason>".
struct Pipe {
  Fd read;
  Fd write;
};
Result<Pipe> makePipe();

// An open file that remembers the path it was opened by, so that every error
// reads "<op> <path>: <reason>". Every call is made again when a signal broke
// it off, unless a cancel is pending (cancel.h): then it fails with EINTR.
class File {
 public:
  // Opens close-on-exec; `flags` never needs O_CLOEXEC.
  static Result<File> open(std::string path, int flags,
                           Syscalls& sys = realSyscalls());
  // Creates a new file for writing, close-on-exec, never through a link and
  // never one that is there already (O_EXCL). "create <path>: <reason>".
  static Result<File> create(std::string path, mode_t mode, Syscalls& sys = realSyscalls());
  // Opens the very file that `handle` (an O_PATH descriptor) names, whatever
  // its path names by now, through /proc/self/fd; errors still name `handle`'s
  // path.
  static Result<File> reopen(const File& handle, int flags);
  // Wraps a descriptor opened elsewhere (a pipe); `name` stands for its path.
  static File adopt(Fd fd, std::string name, Syscalls& sys = realSyscalls()) {
    return File(std::move(fd), std::move(name), sys);
  }

  // The size in bytes; for a block device, which reports 0, its capacity.
  [[nodiscard]] Result<int64_t> size() const;
  // A block device's capacity in bytes (BLKGETSIZE64). "stat <path>: ...".
  [[nodiscard]] Result<uint64_t> deviceSize() const;
  // The smallest unit a block device reads or writes (BLKSSZGET); 0 where
  // it is unknown or this is no block device.
  [[nodiscard]] size_t logicalBlockSize() const;
  // Turns on O_DIRECT: reads and writes go to the medium, not through the
  // page cache. False where the file refuses it.
  bool setDirect();
  // Drops what the page cache holds of this file, dirty pages written first;
  // with `device`, also the block device's own cached pages (BLKFLSBUF).
  void dropCache(bool device);
  // Up to buf.size() bytes; 0 at the end of the data.
  Result<size_t> read(std::span<char> buf);
  // Fills `buf` unless the data ends first; the count read. With `align`, it
  // also stops at a count that is not a multiple of it: under O_DIRECT the
  // kernel ends a read short of a whole block only at the end of the file,
  // and would refuse the next read, now unaligned.
  Result<size_t> readFull(std::span<char> buf, size_t align = 0);
  // Fills `buf` from `offset` on unless the data ends first, without moving
  // the file's offset; the count read. `align` as for readFull.
  Result<size_t> readFullAt(std::span<char> buf, int64_t offset, size_t align = 0);
  // Every byte of `data`, resuming after short writes.
  Outcome writeAll(std::span<const char> data);
  // The same at `offset`, without moving the file's offset.
  Outcome writeAllAt(std::span<const char> data, int64_t offset);
  // Waits until what was written is on the device. Targets that cannot be
  // flushed at all (pipes, /dev/null) count as flushed.
  Outcome sync();
  [[nodiscard]] Result<struct stat> stat() const;
  // sync_file_range(2) on [offset, offset + len): 0, or the error number,
  // which decides whether the target merely cannot do it.
  int syncRange(int64_t offset, int64_t len, unsigned flags);
  // Advice on [offset, offset + len) (0 and 0: all of it); advice is not
  // worth failing over, so nothing comes back.
  void advise(int64_t offset, int64_t len, int advice);
  // flock(2): 0, or the error number (EWOULDBLOCK: somebody holds it).
  int lock(int op);
  // Whether this is a regular file on a file system that keeps its data in
  // memory (tmpfs, ramfs): the page cache is all the storage it has.
  [[nodiscard]] bool inMemory() const;
  // Whether the file's system keeps holes: whether it can punch one.
  // Where it cannot (FAT, exFAT), a write past the end has the kernel fill
  // the whole gap with zeros, in that one call, which a cancel cannot break
  // off. Asked of an empty file, where the probe changes nothing.
  [[nodiscard]] bool keepsHoles() const;

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  File(Fd fd, std::string path, Syscalls& sys)
      : fd_(std::move(fd)), path_(std::move(path)), sys_(&sys) {}

  Fd fd_;
  std::string path_;
  Syscalls* sys_;
};

}  // namespace helper
