// A slow "stick" for the benchmark: a FUSE file system with one file, `stick`,
// whose writes are taken no faster than a given rate. A loop device over that
// file is the device the copy tools write to.
//
//   slowdev --size BYTES --rate BYTES_PER_S --store FILE --log FILE
//           [--real BYTES --fake wrap|drop] [--cache BYTES]
//           [--throttle-reads] [--fail-reads-at BYTES] MOUNTPOINT
//
// With --fake it is a fake stick that claims --size and holds --real: with
// "wrap", every address is taken modulo the real size, as a stick whose
// controller ignores the high address bits (any real size, not only a power
// of two); with "drop", writes past the real size vanish and reads there
// give zeros. --cache keeps the last BYTES written, wherever they went, and
// answers reads of them from there, as a stick's own write cache does: a
// dropped write reads back until the cache has moved on.
//
// Data lives in --store (a sparse file, under /dev/shm for speed), so reads
// return what was written; reads are not throttled unless --throttle-reads
// says so (then reads and writes share the one rate, as through one USB
// pipe). --fail-reads-at makes every read that touches the 4 KiB block
// there fail with EIO, as a failing card's bad block does. Every 64 KiB slice of a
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
static off_t real;  // what the store holds: the size, or a fake's real size
enum Fake { kGenuine, kWrap, kDrop };
static enum Fake fake = kGenuine;

// The write cache: a ring of 4 KiB blocks, newest last, and for each block
// of the claimed size the slot that holds it (-1: none).
enum { kCacheBlock = 4096 };
static char* cacheData;
static int64_t* cacheOwner;  // block held by each slot, -1 when free
static int32_t* cacheSlot;   // slot of each block, -1 when not cached
static int64_t cacheSlots, cacheNext;
static double rate;    // bytes per second
static double burst;   // bytes the device may take at once after idling
static int throttleReads;
static off_t failAt = -1;  // the failing block's first byte; -1: none
enum { kFailBlock = 4096 };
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

// Reads [off, off + n) of the medium as the fake sees it, without the cache.
static int readMedium(char* buf, size_t n, off_t off) {
  while (n > 0) {
    off_t at = off;
    size_t len = n;
    if (fake == kWrap) {
      at = off % real;
      if ((off_t)len > real - at) len = (size_t)(real - at);
    } else if (off >= real) {
      memset(buf, 0, len);
      return 0;
    } else if ((off_t)len > real - off) {
      len = (size_t)(real - off);
    }
    for (size_t done = 0; done < len;) {
      ssize_t got = pread(storeFd, buf + done, len - done, at + (off_t)done);
      if (got < 0) return -errno;
      if (got == 0) {
        memset(buf + done, 0, len - done);
        break;
      }
      done += (size_t)got;
    }
    buf += len, off += (off_t)len, n -= len;
  }
  return 0;
}

static int writeMedium(const char* buf, size_t n, off_t off) {
  while (n > 0) {
    off_t at = off;
    size_t len = n;
    if (fake == kWrap) {
      at = off % real;
      if ((off_t)len > real - at) len = (size_t)(real - at);
    } else if (off >= real) {
      return 0;  // dropped
    } else if ((off_t)len > real - off) {
      len = (size_t)(real - off);
    }
    ssize_t put = pwrite(storeFd, buf, len, at);
    if (put < 0) return -errno;
    len = (size_t)put;
    buf += len, off += (off_t)len, n -= len;
  }
  return 0;
}

// The cached copy of block `b`, made the newest; filled from the medium
// when it was not cached.
static char* cacheTake(int64_t b) {
  int32_t slot = cacheSlot[b];
  if (slot < 0) {
    slot = (int32_t)cacheNext;
    cacheNext = (cacheNext + 1) % cacheSlots;
    if (cacheOwner[slot] >= 0) cacheSlot[cacheOwner[slot]] = -1;
    cacheOwner[slot] = b;
    cacheSlot[b] = slot;
    readMedium(cacheData + (size_t)slot * kCacheBlock, kCacheBlock, (off_t)b * kCacheBlock);
  }
  return cacheData + (size_t)slot * kCacheBlock;
}

static int doRead(const char* path, char* buf, size_t n, off_t off, struct fuse_file_info* fi) {
  (void)path, (void)fi;
  if (off >= size) return 0;
  if ((off_t)n > size - off) n = (size_t)(size - off);
  if (failAt >= 0 && off < failAt + kFailBlock && off + (off_t)n > failAt) return -EIO;
  for (size_t done = 0; throttleReads && done < n; done += kSlice) {
    take(n - done < kSlice ? n - done : kSlice);
  }
  if (fake == kGenuine && !cacheData) {
    ssize_t got = pread(storeFd, buf, n, off);
    return got < 0 ? -errno : (int)got;
  }
  int rc = readMedium(buf, n, off);
  if (rc < 0) return rc;
  if (cacheData) {
    for (off_t b = off / kCacheBlock; b * kCacheBlock < off + (off_t)n; ++b) {
      if (cacheSlot[b] < 0) continue;
      off_t from = b * kCacheBlock > off ? b * kCacheBlock : off;
      off_t to = (b + 1) * kCacheBlock < off + (off_t)n ? (b + 1) * kCacheBlock : off + (off_t)n;
      memcpy(buf + (from - off), cacheData + (size_t)cacheSlot[b] * kCacheBlock + (from - b * kCacheBlock),
             (size_t)(to - from));
    }
  }
  return (int)n;
}

static int doWrite(const char* path, const char* buf, size_t n, off_t off,
                   struct fuse_file_info* fi) {
  (void)path, (void)fi;
  if (off >= size) return -ENOSPC;
  if ((off_t)n > size - off) n = (size_t)(size - off);
  for (size_t done = 0; done < n;) {
    size_t slice = n - done < kSlice ? n - done : kSlice;
    take(slice);
    off_t at = off + (off_t)done;
    if (fake == kGenuine) {
      ssize_t put = pwrite(storeFd, buf + done, slice, at);
      if (put < 0) return -errno;
      slice = (size_t)put;
    } else {
      int rc = writeMedium(buf + done, slice, at);
      if (rc < 0) return rc;
    }
    if (cacheData) {
      for (off_t b = at / kCacheBlock; b * kCacheBlock < at + (off_t)slice; ++b) {
        char* block = cacheTake(b);
        off_t from = b * kCacheBlock > at ? b * kCacheBlock : at;
        off_t to = (b + 1) * kCacheBlock < at + (off_t)slice ? (b + 1) * kCacheBlock : at + (off_t)slice;
        memcpy(block + (from - b * kCacheBlock), buf + done + (from - at), (size_t)(to - from));
      }
    }
    done += slice;
    received += (uint64_t)slice;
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
          "usage: slowdev --size BYTES --rate BYTES_PER_S --store FILE --log FILE\n"
          "               [--real BYTES --fake wrap|drop] [--cache BYTES]\n"
          "               [--throttle-reads] [--fail-reads-at BYTES] MOUNTPOINT\n");
  exit(2);
}

int main(int argc, char** argv) {
  const char *store = NULL, *logPath = NULL, *mountpoint = NULL;
  long long cacheBytes = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (i + 1 < argc && strcmp(a, "--size") == 0) size = strtoll(argv[++i], NULL, 10);
    else if (i + 1 < argc && strcmp(a, "--rate") == 0) rate = strtod(argv[++i], NULL);
    else if (i + 1 < argc && strcmp(a, "--store") == 0) store = argv[++i];
    else if (i + 1 < argc && strcmp(a, "--log") == 0) logPath = argv[++i];
    else if (i + 1 < argc && strcmp(a, "--real") == 0) real = strtoll(argv[++i], NULL, 10);
    else if (i + 1 < argc && strcmp(a, "--cache") == 0) cacheBytes = strtoll(argv[++i], NULL, 10);
    else if (i + 1 < argc && strcmp(a, "--fail-reads-at") == 0) failAt = strtoll(argv[++i], NULL, 10);
    else if (strcmp(a, "--throttle-reads") == 0) throttleReads = 1;
    else if (i + 1 < argc && strcmp(a, "--fake") == 0) {
      const char* f = argv[++i];
      if (strcmp(f, "wrap") == 0) fake = kWrap;
      else if (strcmp(f, "drop") == 0) fake = kDrop;
      else usage();
    }
    else if (a[0] != '-' && !mountpoint) mountpoint = a;
    else usage();
  }
  if (size <= 0 || rate <= 0 || !store || !logPath || !mountpoint) usage();
  if ((fake == kGenuine) != (real == 0) || real < 0 || real > size || cacheBytes < 0) usage();
  if (fake == kGenuine) real = size;
  if (cacheBytes >= kCacheBlock) {
    cacheSlots = cacheBytes / kCacheBlock;
    int64_t blocks = (size + kCacheBlock - 1) / kCacheBlock;
    cacheData = malloc((size_t)cacheSlots * kCacheBlock);
    cacheOwner = malloc((size_t)cacheSlots * sizeof *cacheOwner);
    cacheSlot = malloc((size_t)blocks * sizeof *cacheSlot);
    if (!cacheData || !cacheOwner || !cacheSlot) {
      perror("slowdev: cache");
      return 1;
    }
    memset(cacheOwner, 0xff, (size_t)cacheSlots * sizeof *cacheOwner);
    memset(cacheSlot, 0xff, (size_t)blocks * sizeof *cacheSlot);
  }
  // 2 ms of device time, at least one slice: enough to hide the daemon's own
  // turn-around, too little to hide a writer that stalls.
  burst = rate * 0.002 > kSlice ? rate * 0.002 : kSlice;

  storeFd = open(store, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  logFd = open(logPath, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (storeFd < 0 || logFd < 0 || ftruncate(storeFd, real) != 0) {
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
