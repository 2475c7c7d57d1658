// Several devices from one transfer (--also=<device>): the image is read or
// decoded once, and every chunk goes to a sink of each device's own (its
// device writer, or its comparer), each on a thread of its own, so that a
// write or a read that blocks holds up only its own device.
//
// A chunk is copied once, into a pool of at most kPoolChunks chunks that
// every device shares; a chunk's place is free again once the last device
// still going has taken it. The slowest device so sets the pace, and a
// faster one runs at most the pool ahead of it. The pool is 32 MiB whatever
// the number of devices; beside it each device holds a chunk of its own (the
// held-back first chunk of a checked burn, the comparer's read).
//
// A device whose sink fails is dropped, and the others go on: at the end
// one line names each failed device with its reason, and the devices that
// were done.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "chunk.h"
#include "image.h"
#include "plan.h"
#include "progress.h"
#include "sink.h"
#include "sys.h"
#include "target.h"

namespace helper {

inline constexpr size_t kPoolChunks = 32;

// The progress lines of several devices: each device reports to its own
// tally, and a line comes when the least advanced device still going has
// moved on, so that a line's bytes are on every device still going. The
// lines are written by the thread that reads the image alone, from show():
// a cancel's signals go there, and break off a write to a full pipe.
class LeastProgress {
 public:
  LeastProgress(Progress& out, size_t devices);
  // What device `i` reports to.
  Progress& of(size_t i) { return *tallies_[i]; }
  // Device `i` is no longer waited for.
  void drop(size_t i);
  // A line for each place the least advanced device still going reached
  // since the last show(). Fails as Progress::report does.
  Outcome show();

 private:
  class Tally;
  void moved(size_t i, int64_t done);
  void noteLeast();  // under mutex_: where the least stands now, if it moved on

  Progress* out_;
  std::mutex mutex_;
  std::vector<int64_t> done_;
  std::vector<bool> going_;
  int64_t least_ = 0;           // the last the least advanced device reached
  std::vector<int64_t> lines_;  // each place it reached since show()
  std::vector<std::unique_ptr<Progress>> tallies_;
};

// One sink that hands every chunk to several, each on its own thread.
class FanOut final : public Sink {
 public:
  // `sinks[i]` is device `names[i]`'s; `least` is told of a device dropped.
  FanOut(std::vector<Sink*> sinks, std::vector<std::string> names, LeastProgress& least);
  ~FanOut() override;
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // The chunk, copied into the pool once a place is free, is handed to every
  // device still going. Fails only on a cancel, or once every device has
  // failed: then with outcome()'s line.
  Outcome take(const Moved& chunk) override;

  // The transfer failed elsewhere: no more chunks are taken; each device
  // still going is told, on its own thread (a writer settles what it wrote).
  Outcome failWith(const Error& error) override;

  // Waits until each device still going has taken every chunk, showing
  // the lines meanwhile.
  void drain();

  // Runs `step(i)` for each device `i` still going, each on its own thread,
  // and waits for them all, showing the lines meanwhile; a device whose step
  // fails is dropped.
  void each(const std::function<Outcome(size_t)>& step);

  [[nodiscard]] bool anyFailed() const;
  [[nodiscard]] bool allFailed() const;

  // Success when no device failed; else "<failed>: <device>: <reason>; ...
  // (<kept>: <device>, ...)", `kept` the devices that were done ("none" if
  // no device was). `reason(i, error)` words device i's failure, the device
  // named in it.
  Outcome outcome(std::string_view failed, std::string_view kept,
                  const std::function<std::string(size_t, const Error&)>& reason) const;

 private:
  struct Slot {
    ChunkBuffer bytes = allocateChunk();
    std::vector<Piece> pieces;
    std::vector<size_t> ranges;
    Moved moved;
    size_t users = 0;
  };
  struct Item {
    Slot* slot = nullptr;                       // a chunk to take,
    const std::function<Outcome(size_t)>* step = nullptr;  // or a step to run
  };
  struct Lane {
    Sink* sink = nullptr;
    std::string name;
    std::deque<Item> queue;
    bool busy = false;
    std::optional<Error> failed;
    std::thread thread;
  };

  void work(size_t i);
  void release(Slot* slot);  // under mutex_
  void dropLocked(size_t i, const Error& error);
  bool idle() const;          // under mutex_
  // Waits, showing the lines, until `done()` holds; under mutex_ by `lock`.
  template <typename Done>
  void waitShowing(std::unique_lock<std::mutex>& lock, Done done);
  size_t going() const;       // under mutex_
  Outcome allFailedError() const;  // under mutex_

  LeastProgress* least_;
  mutable std::mutex mutex_;
  std::condition_variable work_;  // a lane has something to do, or must end
  std::condition_variable done_;  // a lane took something, or a slot is free
  std::vector<Lane> lanes_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> free_;
  bool stop_ = false;  // no more chunks are taken
  bool quit_ = false;  // the lanes end
};

// burn onto every one of `targets` (found, checked and locked before):
// as burn (transfer.h) for each, from one read or decode of `image`, the
// lines those of the least advanced device still going. Each device is
// opened before any is written. A device that fails is dropped; then, once
// the others are done, "write failed: <device>: <reason>; ... (written:
// <device>, ...)". What the image's own checks find fails every device, as
// for one: in a checked burn every first chunk stays zero.
Outcome burnSeveral(Image& image, Plan& plan, std::span<const Target> targets,
                    Syscalls& sys = realSyscalls(), int progressFd = STDOUT_FILENO);

// verify of every one of `targets` against one read or decode of `image`,
// each device read on its own thread. Each device that differs, or fails to
// be read, is named: "verify failed: <device> differs from <iso> at byte
// <N>; <device>: <reason> (verified: <device>, ...)". The image's own
// faults outrank what the devices hold, as for one device.
Outcome verifySeveral(Image& image, Plan& plan, std::span<const Target> targets,
                      Syscalls& sys = realSyscalls(), int progressFd = STDOUT_FILENO);

}  // namespace helper
