/*
 * Wraps Linux descriptor calls so that callers get typed errors, owned descriptors and restarts
 * after signals. Syscalls passes calls straight to the kernel; File and Fd reach it through the
 * Syscalls object they were given, while the pipe, poll, wait and close-range helpers call the
 * kernel directly. File's methods mostly loop over one such call, using again() to tell a stray
 * signal, which restarts the call, from a pending cancel, which lets EINTR through as the error.
 * Since that decision reads errno, nothing may disturb errno between a call and its check.
 */
#include "sys.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "cancel.h"

namespace helper {

int Syscalls::open(const char* path, int flags) { return ::open(path, flags); }
int Syscalls::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int Syscalls::blockDeviceSize(int fd, uint64_t* bytes) {
  return ::ioctl(fd, BLKGETSIZE64, bytes);
}
ssize_t Syscalls::read(int fd, void* buf, size_t len) { return ::read(fd, buf, len); }
ssize_t Syscalls::write(int fd, const void* buf, size_t len) {
  return ::write(fd, buf, len);
}
ssize_t Syscalls::pread(int fd, void* buf, size_t len, int64_t offset) {
  return ::pread(fd, buf, len, offset);
}

ssize_t Syscalls::pwrite(int fd, const void* buf, size_t len, int64_t offset) {
  return ::pwrite(fd, buf, len, offset);
}

int Syscalls::fsync(int fd) { return ::fsync(fd); }
int Syscalls::close(int fd) { return ::close(fd); }
int Syscalls::syncRange(int fd, int64_t offset, int64_t len, unsigned flags) {
  return ::sync_file_range(fd, offset, len, flags);
}
int Syscalls::fallocate(int fd, int mode, int64_t offset, int64_t len) {
  return ::fallocate(fd, mode, offset, len);
}
int Syscalls::advise(int fd, int64_t offset, int64_t len, int advice) {
  // posix_fadvise returns the error number instead of setting errno, so it is turned into the -1
  // and errno form the other wrappers have.
  int err = ::posix_fadvise(fd, offset, len, advice);
  if (err == 0) return 0;
  errno = err;
  return -1;
}
int Syscalls::flock(int fd, int op) { return ::flock(fd, op); }
int Syscalls::fstatfs(int fd, struct statfs* st) { return ::fstatfs(fd, st); }
int Syscalls::setStatusFlags(int fd, int flags) { return ::fcntl(fd, F_SETFL, flags); }
int Syscalls::getStatusFlags(int fd) { return ::fcntl(fd, F_GETFL); }
int Syscalls::logicalBlockSize(int fd, int* bytes) { return ::ioctl(fd, BLKSSZGET, bytes); }
int Syscalls::flushBlockCache(int fd) { return ::ioctl(fd, BLKFLSBUF, 0); }
int Syscalls::readOnlyFlag(int fd, int* readOnly) { return ::ioctl(fd, BLKROGET, readOnly); }
int Syscalls::create(const char* path, int flags, mode_t mode) {
  // With O_EXCL an existing name, even a dangling symlink, fails with EEXIST, so the file opened
  // is one this call made.
  return ::open(path, flags | O_CREAT | O_EXCL, mode);
}
int Syscalls::renameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int Syscalls::unlink(const char* path) { return ::unlink(path); }

// One instance that lives until the process exits, so the pointers kept in Fd and File stay valid.
Syscalls& realSyscalls() {
  static Syscalls sys;
  return sys;
}

Result<Pipe> makePipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) < 0) return fail("pipe: " + describeErrno(errno));
  return Pipe{Fd(ends[0], realSyscalls()), Fd(ends[1], realSyscalls())};
}

// Takes over the descriptor and leaves -1 behind, so it has one owner. Without the self check,
// moving an Fd onto itself would close the descriptor it should keep.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    sys_ = other.sys_;
  }
  return *this;
}

void Fd::reset() {
  // Never retried on EINTR: on Linux the descriptor is gone either way, and a
  // second close could hit a descriptor that another open just reused.
  if (fd_ >= 0) (void)sys_->close(fd_);
  fd_ = -1;
}

// Must be asked directly after the call, while errno is still its own. A pending cancel makes it
// false, so the caller's loop ends with rc at -1 and errno at EINTR.
bool again(long rc) { return rc < 0 && errno == EINTR && !cancelPending(); }

ssize_t writeOnce(Syscalls& sys, int fd, std::span<const char> data) {
  ssize_t n = -1;
  do n = sys.write(fd, data.data(), data.size());
  while (again(n));
  return n;
}

// An interrupted poll looks like a timeout: 0 descriptors ready. The remaining time is not waited
// out here; a caller that wants more polls again.
int pollReady(std::span<pollfd> fds, int timeoutMs) {
  int ready = ::poll(fds.data(), fds.size(), timeoutMs);
  return ready < 0 && errno == EINTR ? 0 : ready;
}

// Unlike again(), this goes on waiting even with a cancel pending, so a signal can't leave the
// child unreaped.
int waitChild(pid_t pid, int* status) {
  int rc = -1;
  do rc = ::waitpid(pid, status, 0);
  while (rc < 0 && errno == EINTR);
  return rc < 0 ? -1 : 0;
}

void writeAllOf(int fd, std::initializer_list<std::string_view> pieces) {
  std::array<iovec, 4> line{};
  size_t count = 0;
  for (std::string_view piece : pieces) {
    // Pieces past the fourth are left out, since the array has a fixed size and nothing is
    // allocated.
    if (count == line.size()) break;
    line[count++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  for (size_t first = 0; first < count;) {
    ssize_t n = ::writev(fd, &line[first], static_cast<int>(count - first));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // nobody left to tell
    // Skips the pieces that went out whole, then trims the one cut short. With pieces of 5, 3 and
    // 10 bytes and 7 written, the first is passed, 2 bytes are left over, and the second resumes
    // at its third byte with 1 to go.
    auto left = static_cast<size_t>(n);
    while (first < count && left >= line[first].iov_len) left -= line[first++].iov_len;
    if (first < count) {
      line[first].iov_base = static_cast<char*>(line[first].iov_base) + left;
      line[first].iov_len -= left;
    }
  }
}

bool closeAllBut(std::initializer_list<int> keep) {
  return closeAllBut(std::span<const int>(keep.begin(), keep.size()));
}

// Sorts the kept numbers and closes the gaps between them: keeping 7 and 3 closes 0 to 2, 4 to 6,
// and 8 upwards. It takes at most eight and allocates nothing, which suits a freshly forked child.
// After a false return some descriptors may already be closed.
bool closeAllBut(std::span<const int> keep) {
  std::array<unsigned, 8> kept{};
  size_t count = 0;
  for (int fd : keep) {
    if (count == kept.size()) return false;
    kept[count++] = static_cast<unsigned>(fd);
  }
  std::sort(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(count));
  unsigned from = 0;
  for (size_t i = 0; i < count; ++i) {
    // The test skips empty gaps, and for a kept 0 it also stops `kept[i] - 1` from wrapping round.
    // A duplicate finds `from` already past it and closes nothing.
    if (kept[i] > from && ::close_range(from, kept[i] - 1, 0) < 0) return false;
    from = std::max(from, kept[i] + 1);
  }
  return ::close_range(from, ~0U, 0) == 0;
}

namespace {

// open(2), close-on-exec, restarted after a signal: the descriptor or -1.
int openRestarting(Syscalls& sys, const std::string& path, int flags) {
  int fd = -1;
  do fd = sys.open(path.c_str(), flags | O_CLOEXEC);
  while (again(fd));
  return fd;
}

}  // namespace

Result<File> File::open(std::string path, int flags, Syscalls& sys) {
  int fd = openRestarting(sys, path, flags);
  if (fd < 0) return std::unexpected(fileError("open", path, errno));
  return File(Fd(fd, sys), std::move(path), sys);
}

Result<File> File::create(std::string path, mode_t mode, Syscalls& sys) {
  int fd = -1;
  do fd = sys.create(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode);
  while (again(fd));
  if (fd < 0) return std::unexpected(fileError("create", path, errno));
  return File(Fd(fd, sys), std::move(path), sys);
}

// Opening through /proc/self/fd reaches the same file even if its path was since renamed or
// replaced. The result has its own flags and file position; errors still name the original path.
Result<File> File::reopen(const File& handle, int flags) {
  int fd = openRestarting(*handle.sys_, "/proc/self/fd/" + std::to_string(handle.fd()), flags);
  if (fd < 0) return std::unexpected(fileError("open", handle.path_, errno));
  return File(Fd(fd, *handle.sys_), handle.path_, *handle.sys_);
}

int File::syncRange(int64_t offset, int64_t len, unsigned flags) {
  int rc = -1;
  do rc = sys_->syncRange(fd(), offset, len, flags);
  while (again(rc));
  return rc < 0 ? errno : 0;
}

void File::advise(int64_t offset, int64_t len, int advice) {
  (void)sys_->advise(fd(), offset, len, advice);
}

// Returns 0 or the errno value. A cancel ends a blocked wait for the lock with EINTR.
int File::lock(int op) {
  int rc = -1;
  do rc = sys_->flock(fd(), op);
  while (again(rc));
  return rc < 0 ? errno : 0;
}

bool File::inMemory() const {
  // Only for a regular file: a device node's own file system (devtmpfs)
  // says nothing about the device.
  auto st = stat();
  struct statfs fs {};
  return st && S_ISREG(st->st_mode) && sys_->fstatfs(fd(), &fs) == 0 &&
         (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}

// Finds out by really punching a hole, so it belongs on a file still empty: data in the first 4096
// bytes would be zeroed. KEEP_SIZE leaves the length alone.
bool File::keepsHoles() const {
  // A block's worth at the start: on an empty file, a hole of nothing.
  return sys_->fallocate(fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096) == 0;
}

Result<struct stat> File::stat() const {
  struct stat st {};
  if (sys_->fstat(fd(), &st) < 0) return std::unexpected(fileError("stat", path_, errno));
  return st;
}

Result<int64_t> File::size() const {
  auto got = stat();
  if (!got) return std::unexpected(got.error());
  const struct stat& st = *got;
  if (st.st_size == 0 && S_ISBLK(st.st_mode)) {
    // A block device reports size 0 in stat; its capacity is its real length.
    // If even that is unknown, 0 stands: the copy still runs, without progress.
    if (auto bytes = deviceSize()) return static_cast<int64_t>(*bytes);
  }
  return static_cast<int64_t>(st.st_size);
}

Result<uint64_t> File::deviceSize() const {
  uint64_t bytes = 0;
  if (sys_->blockDeviceSize(fd(), &bytes) < 0) return std::unexpected(fileError("stat", path_, errno));
  return bytes;
}

// 0 means unknown, as for a file that is no block device; check before dividing by it.
size_t File::logicalBlockSize() const {
  int bytes = 0;
  if (sys_->logicalBlockSize(fd(), &bytes) < 0 || bytes <= 0) return 0;
  return static_cast<size_t>(bytes);
}

bool File::setDirect() {
  // F_SETFL replaces the status flags as a whole, so the present ones are read first and O_DIRECT
  // is added.
  int flags = sys_->getStatusFlags(fd());
  return flags >= 0 && sys_->setStatusFlags(fd(), flags | O_DIRECT) == 0;
}

void File::dropCache(bool device) {
  // Only dirty pages would survive the advice; fsync makes them clean.
  (void)sys_->fsync(fd());
  // A length of 0 means up to the end of the file.
  advise(0, 0, POSIX_FADV_DONTNEED);
  if (device) (void)sys_->flushBlockCache(fd());
}

Result<size_t> File::read(std::span<char> buf) {
  ssize_t n = -1;
  do n = sys_->read(fd(), buf.data(), buf.size());
  while (again(n));
  if (n < 0) return std::unexpected(fileError("read", path_, errno));
  return static_cast<size_t>(n);
}

Result<size_t> File::readFull(std::span<char> buf, size_t align) {
  size_t got = 0;
  while (got < buf.size()) {
    // A count off the alignment is taken as the end of the data, as another direct read from there
    // would be misaligned. With align 4096 and a 16384-byte buffer, reads of 8192 and 1000 stop at
    // 9192. An align of 0 turns this off.
    if (align > 0 && got % align != 0) break;
    auto n = read(buf.subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Result<size_t> File::readFullAt(std::span<char> buf, int64_t offset, size_t align) {
  size_t got = 0;
  while (got < buf.size()) {
    if (align > 0 && got % align != 0) break;
    // The offset moves on with `got`, and the descriptor's own position is neither used nor
    // changed.
    ssize_t n = sys_->pread(fd(), buf.data() + got, buf.size() - got,
                            offset + static_cast<int64_t>(got));
    if (again(n)) continue;
    if (n < 0) return std::unexpected(fileError("read", path_, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

namespace {

// Every byte of `data`, through `put` (a write or a write at an offset),
// which is told how far it has got.
template <typename Put>
Outcome putAll(std::span<const char> data, const std::string& path, Put put) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = put(data.subspan(done), done);
    if (again(n)) continue;
    if (n < 0) return std::unexpected(fileError("write", path, errno));
    // Zero bytes written is no progress; going on would loop forever.
    if (n == 0) return fail("write " + printable(path) + ": unexpected EOF");
    done += static_cast<size_t>(n);
    // A signal cuts a write to a pipe short instead of failing it; after a
    // cancel, the rest is not waited for either.
    if (done < data.size() && cancelPending()) {
      // The same error as when the cancel interrupts the write itself, so callers see one kind.
      // Data that went out whole still counts as success.
      return std::unexpected(fileError("write", path, EINTR));
    }
  }
  return {};
}

}  // namespace

Outcome File::writeAll(std::span<const char> data) {
  return putAll(data, path_, [this](std::span<const char> rest, size_t) {
    return sys_->write(fd(), rest.data(), rest.size());
  });
}

Outcome File::writeAllAt(std::span<const char> data, int64_t offset) {
  return putAll(data, path_, [this, offset](std::span<const char> rest, size_t done) {
    // `done` keeps a resumed write in place: from offset 4096, after 1000 bytes, the rest goes to
    // 5096.
    return sys_->pwrite(fd(), rest.data(), rest.size(), offset + static_cast<int64_t>(done));
  });
}

// EINVAL and EOPNOTSUPP count as success: they mean the file, a pipe for example, has no syncing
// to offer, not that data was lost.
Outcome File::sync() {
  int rc = -1;
  do rc = sys_->fsync(fd());
  while (again(rc));
  // ENOTSUP and EOPNOTSUPP are one number on Linux.
  if (rc == 0 || errno == EINVAL || errno == EOPNOTSUPP) return {};
  return std::unexpected(fileError("sync", path_, errno));
}

}  // namespace helper
