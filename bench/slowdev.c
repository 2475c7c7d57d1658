// A slow "stick" for the benchmark: a FUSE file system with one file, `stick`,
// whose writes are taken no faster than a given rate. A loop device over that
// file is the device the copy tools write to.
//
//   slowdev --size BYTES --rate BYTES_PER_S --store FILE --log FILE MOUNTPOINT
//
// Data lives in --store (a sparse file, under /dev/shm for speed), so reads
// return what was written; reads are not throttled. Every 64 KiB slice of a
// write is logged once the throttle lets it through, as
// "<CLOCK_MONOTONIC ns> <bytes received since start>", so the bench can say
// how much the device really had at any moment.
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char kName[] = "stick";
enum { kSlice = 64 << 10 };

static off_t size;
static double rate;    // bytes per second
static double burst;   // bytes the device may take at once after idling
static int storeFd = -1;
static int logFd = -1;

// Token bucket: `tokens` bytes may go through at once, refilled at `rate` up
// to `burst`. The small burst keeps the daemon's own per-request overhead from
// counting as device time, while a writer that leaves the device idle for
// longer than a few milliseconds still loses that time, as it would on a stick.
static double tokens;
static int64_t last;  // ns, CLOCK_MONOTONIC

static int64_t nowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void sleepUntil(int64_t ns) {
  struct timespec ts = {.tv_sec = ns / 1000000000, .tv_nsec = ns % 1000000000};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR) {
  }
}

// Returns once `n` more bytes may be received.
static void take(size_t n) {
  int64_t now = nowNs();
  tokens += (double)(now - last) * rate / 1e9;
  if (tokens > burst) tokens = burst;
  last = now;
  if (tokens >= (double)n) {
    tokens -= (double)n;
    return;
  }
  // Sleep to the exact moment the bucket holds n, and count from that moment
  // rather than from the wake-up, so oversleeping does not add up over a run.
  last += (int64_t)(((double)n - tokens) * 1e9 / rate);
  tokens = 0;
  sleepUntil(last);
}

static uint64_t received;

static void logReceived(void) {
  char line[64];
  int len = snprintf(line, sizeof line, "%lld %llu\n", (long long)nowNs(),
                     (unsigned long long)received);
  if (write(logFd, line, (size_t)len) != len) perror("slowdev: log");
}

static int isStick(const char* path) { return path[0] == '/' && strcmp(path + 1, kName) == 0; }

static int doGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (!isStick(path)) return -ENOENT;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = size;
  return 0;
}

static int doReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off,
                     struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)off, (void)fi, (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  fill(buf, kName, NULL, 0, 0);
  return 0;
}

static int doOpen(const char* path, struct fuse_file_info* fi) {
  if (!isStick(path)) return -ENOENT;
  // No page cache on our side: each write the loop device passes down reaches
  // this process before it completes, so the log shows what a stick would have.
  fi->direct_io = 1;
  return 0;
}

static int doRead(const char* path, char* buf, size_t n, off_t off, struct fuse_file_info* fi) {
  (void)path, (void)fi;
  if (off >= size) return 0;
  if ((off_t)n > size - off) n = (size_t)(size - off);
  ssize_t got = pread(storeFd, buf, n, off);
  return got < 0 ? -errno : (int)got;
}

static int doWrite(const char* path, const char* buf, size_t n, off_t off,
                   struct fuse_file_info* fi) {
  (void)path, (void)fi;
  if (off >= size) return -ENOSPC;
  if ((off_t)n > size - off) n = (size_t)(size - off);
  for (size_t done = 0; done < n;) {
    size_t slice = n - done < kSlice ? n - done : kSlice;
    take(slice);
    ssize_t put = pwrite(storeFd, buf + done, slice, off + (off_t)done);
    if (put < 0) return -errno;
    done += (size_t)put;
    received += (uint64_t)put;
    logReceived();
  }
  return (int)n;
}

static int doFsync(const char* path, int datasync, struct fuse_file_info* fi) {
  (void)path, (void)datasync, (void)fi;
  return 0;
}

static int doTruncate(const char* path, off_t len, struct fuse_file_info* fi) {
  (void)fi;
  if (!isStick(path)) return -ENOENT;
  return len == size ? 0 : -EPERM;
}

static const struct fuse_operations ops = {
    .getattr = doGetattr,
    .readdir = doReaddir,
    .open = doOpen,
    .read = doRead,
    .write = doWrite,
    .fsync = doFsync,
    .truncate = doTruncate,
};

static void usage(void) {
  fprintf(stderr,
          "usage: slowdev --size BYTES --rate BYTES_PER_S --store FILE --log FILE MOUNTPOINT\n");
  exit(2);
}

int main(int argc, char** argv) {
  const char *store = NULL, *logPath = NULL, *mountpoint = NULL;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (i + 1 < argc && strcmp(a, "--size") == 0) size = strtoll(argv[++i], NULL, 10);
    else if (i + 1 < argc && strcmp(a, "--rate") == 0) rate = strtod(argv[++i], NULL);
    else if (i + 1 < argc && strcmp(a, "--store") == 0) store = argv[++i];
    else if (i + 1 < argc && strcmp(a, "--log") == 0) logPath = argv[++i];
    else if (a[0] != '-' && !mountpoint) mountpoint = a;
    else usage();
  }
  if (size <= 0 || rate <= 0 || !store || !logPath || !mountpoint) usage();
  // 2 ms of device time, at least one slice: enough to hide the daemon's own
  // turn-around, too little to hide a writer that stalls.
  burst = rate * 0.002 > kSlice ? rate * 0.002 : kSlice;

  storeFd = open(store, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  logFd = open(logPath, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (storeFd < 0 || logFd < 0 || ftruncate(storeFd, size) != 0) {
    perror("slowdev");
    return 1;
  }
  last = nowNs();

  // Foreground, single-threaded: one write at a time, as through one USB pipe,
  // which keeps the throttle a plain sequence.
  char* fuseArgv[] = {argv[0], "-f", "-s", "-o", "fsname=qh-slowdev,subtype=qh-slowdev",
                      (char*)mountpoint, NULL};
  return fuse_main(6, fuseArgv, &ops, NULL);
}
