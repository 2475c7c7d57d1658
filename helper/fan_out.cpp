#include "fan_out.h"

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstring>
#include <ranges>

#include "cancel.h"
#include "checks.h"
#include "comparer.h"
#include "device_writer.h"
#include "transfer.h"

namespace helper {

// What one device reports: its own measure, told on to the least.
class LeastProgress::Tally final : public Progress {
 public:
  Tally(LeastProgress& least, size_t i) : Progress(realSyscalls(), -1, 0), least_(&least), i_(i) {}
  Outcome report(int64_t done) override {
    least_->moved(i_, done);
    return {};
  }

 private:
  LeastProgress* least_;
  size_t i_;
};

LeastProgress::LeastProgress(Progress& out, size_t devices)
    : out_(&out), done_(devices, 0), going_(devices, true) {
  for (size_t i = 0; i < devices; ++i) tallies_.push_back(std::make_unique<Tally>(*this, i));
}

void LeastProgress::moved(size_t i, int64_t done) {
  const std::scoped_lock lock(mutex_);
  done_[i] = done;
  noteLeast();
}

void LeastProgress::drop(size_t i) {
  const std::scoped_lock lock(mutex_);
  going_[i] = false;
  noteLeast();
}

void LeastProgress::noteLeast() {
  std::optional<int64_t> least;
  for (size_t i = 0; i < done_.size(); ++i) {
    if (going_[i]) least = std::min(least.value_or(done_[i]), done_[i]);
  }
  if (!least || *least <= least_) return;
  least_ = *least;
  lines_.push_back(least_);
}

Outcome LeastProgress::show() {
  std::vector<int64_t> lines;
  {
    const std::scoped_lock lock(mutex_);
    lines.swap(lines_);
  }
  for (const int64_t line : lines) {
    if (auto shown = out_->report(line); !shown) return shown;
  }
  return {};
}

FanOut::FanOut(std::vector<Sink*> sinks, std::vector<std::string> names, LeastProgress& least)
    : least_(&least), lanes_(sinks.size()) {
  for (size_t i = 0; i < lanes_.size(); ++i) {
    lanes_[i].sink = sinks[i];
    lanes_[i].name = std::move(names[i]);
  }
  for (size_t i = 0; i < lanes_.size(); ++i) lanes_[i].thread = std::thread([this, i] { work(i); });
}

FanOut::~FanOut() {
  {
    const std::scoped_lock lock(mutex_);
    quit_ = true;
  }
  work_.notify_all();
  for (Lane& lane : lanes_) lane.thread.join();
}

void FanOut::work(size_t i) {
  // A cancel's signals go to the thread that reads the image, whose
  // blocking read they must break off.
  sigset_t cancels;
  sigemptyset(&cancels);
  for (const int sig : {SIGALRM, SIGTERM, SIGINT, SIGHUP}) sigaddset(&cancels, sig);
  (void)::pthread_sigmask(SIG_BLOCK, &cancels, nullptr);
  Lane& lane = lanes_[i];
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return quit_ || !lane.queue.empty(); });
    if (lane.queue.empty()) return;
    const Item item = lane.queue.front();
    lane.queue.pop_front();
    // A device that failed takes nothing more; once the transfer stopped,
    // neither does any other, but each is still told how it ended.
    const bool run = !lane.failed && !quit_ && (item.step != nullptr || !stop_);
    lane.busy = run;
    Outcome out;
    if (run) {
      lock.unlock();
      out = item.step != nullptr ? (*item.step)(i) : lane.sink->take(item.slot->moved);
      lock.lock();
    }
    lane.busy = false;
    if (!out) dropLocked(i, out.error());
    if (item.slot != nullptr) release(item.slot);
    done_.notify_all();
  }
}

void FanOut::release(Slot* slot) {
  if (--slot->users == 0) free_.push_back(slot);
}

void FanOut::dropLocked(size_t i, const Error& error) {
  Lane& lane = lanes_[i];
  if (lane.failed) return;
  lane.failed = error;
  for (const Item& queued : lane.queue) {
    if (queued.slot != nullptr) release(queued.slot);
  }
  lane.queue.clear();
  least_->drop(i);
  done_.notify_all();
}

bool FanOut::idle() const {
  return std::ranges::all_of(lanes_, [](const Lane& l) { return l.queue.empty() && !l.busy; });
}

size_t FanOut::going() const {
  return static_cast<size_t>(std::ranges::count_if(lanes_, [](const Lane& l) { return !l.failed; }));
}

bool FanOut::anyFailed() const {
  const std::scoped_lock lock(mutex_);
  return going() < lanes_.size();
}

bool FanOut::allFailed() const {
  const std::scoped_lock lock(mutex_);
  return going() == 0;
}

template <typename Done>
void FanOut::waitShowing(std::unique_lock<std::mutex>& lock, Done done) {
  for (;;) {
    const bool ended = done();
    lock.unlock();
    // A cancel that a line meets is the caller's to see, at its next step.
    const Outcome shown = least_->show();
    (void)shown;
    lock.lock();
    if (ended) return;
    done_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

Outcome FanOut::take(const Moved& chunk) {
  if (auto shown = least_->show(); !shown) return shown;
  std::unique_lock lock(mutex_);
  // The wait gives way to a cancel within its period.
  while (going() > 0 && free_.empty() && slots_.size() >= kPoolChunks) {
    done_.wait_for(lock, std::chrono::milliseconds(100));
    lock.unlock();
    auto shown = least_->show();
    lock.lock();
    if (!shown) return shown;
    if (auto go = checkCancel(); !go) return go;
  }
  if (going() == 0) return allFailedError();
  if (free_.empty()) {
    slots_.push_back(std::make_unique<Slot>());
    free_.push_back(slots_.back().get());
  }
  Slot* slot = free_.back();
  free_.pop_back();
  std::memcpy(slot->bytes.get(), chunk.data.data(), chunk.data.size());
  slot->pieces.assign(chunk.pieces.begin(), chunk.pieces.end());
  slot->ranges.assign(chunk.ranges.begin(), chunk.ranges.end());
  slot->moved = chunk;
  slot->moved.data = {slot->bytes.get(), chunk.data.size()};
  slot->moved.pieces = slot->pieces;
  slot->moved.ranges = slot->ranges;
  slot->users = 0;
  for (Lane& lane : lanes_) {
    if (lane.failed) continue;
    lane.queue.push_back({slot, nullptr});
    ++slot->users;
  }
  work_.notify_all();
  return {};
}

void FanOut::drain() {
  std::unique_lock lock(mutex_);
  waitShowing(lock, [&] { return idle(); });
}

void FanOut::each(const std::function<Outcome(size_t)>& step) {
  std::unique_lock lock(mutex_);
  for (Lane& lane : lanes_) {
    if (!lane.failed) lane.queue.push_back({nullptr, &step});
  }
  work_.notify_all();
  waitShowing(lock, [&] { return idle(); });
}

Outcome FanOut::failWith(const Error& error) {
  {
    const std::scoped_lock lock(mutex_);
    stop_ = true;
  }
  // The lanes let go of the chunks still queued, then settle what they wrote.
  each([&](size_t i) { return lanes_[i].sink->failWith(error); });
  return std::unexpected(error);
}

Outcome FanOut::allFailedError() const {
  // Told by outcome(), which names each device; this only stops the transfer.
  for (const Lane& lane : lanes_) {
    if (const std::optional<Error>& failed = lane.failed) return std::unexpected(*failed);
  }
  return {};
}

Outcome FanOut::outcome(std::string_view failed, std::string_view kept,
                        const std::function<std::string(size_t, const Error&)>& reason) const {
  const std::scoped_lock lock(mutex_);
  std::string reasons;
  std::string done;
  for (size_t i = 0; i < lanes_.size(); ++i) {
    const Lane& lane = lanes_[i];
    std::string& to = lane.failed ? reasons : done;
    if (!to.empty()) to += lane.failed ? "; " : ", ";
    to += lane.failed ? reason(i, *lane.failed) : printable(lane.name);
  }
  if (reasons.empty()) return {};
  if (done.empty()) done = "none";
  return fail(std::string(failed) + ": " + reasons + " (" + std::string(kept) + ": " + done + ")");
}

namespace {

// A device's failure in its own words, after what the command's line
// already says ("write failed: ", "verify failed: "): the system's reason
// where a call failed, else the message.
std::string reasonOf(const std::string& device, const Error& error, std::string_view prefix) {
  if (error.code() != 0) return printable(device) + ": " + describeErrno(error.code());
  std::string_view text = error.message();
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return printable(device) + ": " + std::string(text);
}

// A comparer with its device's tally: a line's worth once the chunk is
// compared.
class Compared final : public Sink {
 public:
  Compared(Comparer& comparer, Progress& tally) : comparer_(&comparer), tally_(&tally) {}
  Outcome take(const Moved& chunk) override {
    if (auto ok = comparer_->take(chunk); !ok) return ok;
    if (chunk.pieces.empty()) return {};
    return tally_->report(chunk.measure);
  }

 private:
  Comparer* comparer_;
  Progress* tally_;
};

std::vector<std::string> pathsOf(std::span<const Target> targets) {
  std::vector<std::string> names;
  names.reserve(targets.size());
  for (const Target& t : targets) names.push_back(t.path());
  return names;
}

}  // namespace

Outcome burnSeveral(Image& image, Plan& plan, std::span<const Target> targets, Syscalls& sys,
                    int progressFd) {
  Progress progress(sys, progressFd, plan.map() ? plan.mappedBytes() : image.progressTotal());
  LeastProgress least(progress, targets.size());
  if (plan.expected()) image.startHashing();
  // Every device opened before any is written: one that is busy is refused
  // while all are as they were.
  std::vector<DeviceWriter> writers;
  writers.reserve(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    auto writer = DeviceWriter::open(targets[i], least.of(i), false, plan.size());
    if (!writer) return std::unexpected(writer.error());
    writers.push_back(std::move(*writer));
  }
  std::vector<Sink*> sinks;
  sinks.reserve(writers.size());
  for (DeviceWriter& w : writers) sinks.push_back(&w);
  // The transfer's buffers outlive the checks' thread; the pool, the lanes.
  Transfer transfer(image, plan, progressFd);
  Checks checks(plan, image.path());
  FanOut fan(sinks, pathsOf(targets), least);
  if (plan.checked()) {
    fan.each([&](size_t i) { return writers[i].holdFirst(targets[i], plan.size()); });
  }
  const auto told = [&] {
    return fan.outcome("write failed", "written", [&](size_t i, const Error& e) {
      return reasonOf(targets[i].path(), e, "write failed: ");
    });
  };
  auto copied = transfer.run({&checks, &fan});
  fan.drain();
  if (!copied) return fan.allFailed() && checkCancel() ? told() : copied;
  if (auto ok = checks.finish(); !ok) return fan.failWith(ok.error());
  if (const std::optional<Digest>& expected = plan.expected()) {
    auto digests = image.digests();
    if (!digests) return std::unexpected(digests.error().wrap("read failed"));
    if (auto ok = proveDigest(*digests, checks.digest(), *expected, image.path()); !ok) {
      return fan.failWith(ok.error());
    }
  }
  fan.each([&](size_t i) { return writers[i].flush(); });
  // Every range has proven itself and is on every device still going: now
  // each one's first chunk.
  const int64_t measure = transfer.measure();
  fan.each([&](size_t i) { return writers[i].writeHeld(measure); });
  if (auto go = checkCancel(); !go) return go;
  return told();
}

Outcome verifySeveral(Image& image, Plan& plan, std::span<const Target> targets, Syscalls& sys,
                      int progressFd) {
  std::vector<Comparer> comparers;
  comparers.reserve(targets.size());
  for (const Target& t : targets) {
    auto comparer = Comparer::open(t, image.path(), plan.map() == nullptr);
    if (!comparer) return std::unexpected(comparer.error());
    comparers.push_back(std::move(*comparer));
  }
  Progress progress(sys, progressFd, plan.map() ? plan.mappedBytes() : image.progressTotal());
  LeastProgress least(progress, targets.size());
  std::vector<Compared> compared;
  compared.reserve(comparers.size());
  for (size_t i = 0; i < comparers.size(); ++i) compared.emplace_back(comparers[i], least.of(i));
  std::vector<Sink*> sinks;
  sinks.reserve(compared.size());
  for (Compared& c : compared) sinks.push_back(&c);
  if (plan.expected()) image.startHashing();
  Transfer transfer(image, plan, progressFd);
  Checks checks(plan, image.path());
  FanOut fan(sinks, pathsOf(targets), least);

  auto ran = transfer.run({&checks, &fan});
  fan.drain();
  // A read that failed, or a cancel, is told at once; what remains is a
  // verdict, on the devices or on the image, which outranks them as for one
  // device.
  if (!ran && !fan.allFailed() && !checks.refused()) return ran;
  if (auto go = checkCancel(); !go) return go;
  std::optional<Error> ranges;
  if (auto finished = checks.finish(); !finished) ranges = finished.error();
  if (!ran) {
    checks.digestOnly();
    if (image.provesAtEnd() || plan.expected()) {
      if (auto rest = transfer.run({&checks}); !rest) return rest;
    }
  }
  if (const std::optional<Digest>& expected = plan.expected()) {
    auto digests = image.digests();
    if (!digests) return std::unexpected(digests.error().wrap("read failed"));
    if (auto ok = proveDigest(*digests, checks.digest(), *expected, image.path()); !ok) return ok;
  }
  if (ranges) return std::unexpected(*ranges);
  return fan.outcome("verify failed", "verified", [&](size_t i, const Error& e) {
    // A difference names its device already.
    if (comparers[i].differs()) return std::string(e.message().substr(std::string_view("verify failed: ").size()));
    return reasonOf(targets[i].path(), e, "read failed: ");
  });
}

}  // namespace helper
