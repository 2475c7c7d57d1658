#include "flusher.h"

#include <chrono>

#include "cancel.h"

namespace helper {

// A command that failed or was cancelled has no use for the flush asked
// for last, and is not kept waiting for it: only for one under way.
Flusher::~Flusher() { stop(false); }

void Flusher::wrote(int64_t bytes) {
  unflushed_ += bytes;
  if (unflushed_ < every_ || alone_) return;
  unflushed_ = 0;
  if (!thread_.joinable()) {
    thread_ = startWorker([this] { run(); });
    alone_ = !thread_.joinable();
    if (alone_) return;
  }
  {
    std::unique_lock lock(mutex_);
    // The flush asked for last has not begun: the one before it is still
    // under way, the disk slower than the drive we read. Waiting for it
    // keeps what one flush has to write to a few steps: it is what a
    // cancel may have to wait for. A cancel ends the wait; the transfer
    // then stops at its next look.
    while (wanted_ && !cancelPending()) begun_.wait_for(lock, std::chrono::milliseconds(50));
    wanted_ = true;
  }
  due_.notify_one();
}

Outcome Flusher::failure() {
  std::lock_guard lock(mutex_);
  if (failed_) return std::unexpected(*failed_);
  return {};
}

void Flusher::finish() { stop(true); }

void Flusher::stop(bool flushAsked) {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (!flushAsked) wanted_ = false;
  }
  due_.notify_one();
  thread_.join();
}

void Flusher::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    due_.wait(lock, [this] { return wanted_ || stopping_; });
    // A flush asked for is made even at the stop: a failure is then told
    // the same way whenever the stop came.
    if (!wanted_) return;
    wanted_ = false;
    begun_.notify_one();
    lock.unlock();
    Outcome flushed = file_->sync();
    lock.lock();
    if (!flushed && !failed_) failed_ = flushed.error();
  }
}

}  // namespace helper
