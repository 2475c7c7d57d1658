// A new file flushed to its medium while it is still being written.
//
// A flush waits for the disk's own cache too, and takes as long as what
// was written since the one before. Left to the end of a backup, it came
// after the last read and cost a third as much again (a 256 MiB image on
// a virtual disk: 68 ms after 195 ms of reading). Flushed on a thread of
// its own as the data comes, the final flush finds little left to do.
// When the disk is the slower, the writer waits for it, a step or two
// behind: a flush never has much to write, and a cancel never waits long.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "error.h"
#include "sys.h"

namespace helper {

class Flusher {
 public:
  // `file` must outlive the flusher; `every` is how much is written
  // between two flushes.
  explicit Flusher(File& file, int64_t every = int64_t{16} << 20) : file_(&file), every_(every) {}
  // Waits for a flush under way.
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // `bytes` more are in the file: a flush follows once enough have come
  // since the last one, and the one under way, if any, has ended. Waits
  // while a flush asked for before has not begun, unless a cancel came.
  void wrote(int64_t bytes);

  // The first failure a flush met so far ("sync <file>: <reason>"). The
  // final flush may never see it again: the kernel tells each write error
  // once, to the first flush after it.
  [[nodiscard]] Outcome failure();

  // Waits for the flushes asked for and stops: failure() is then final.
  void finish();

 private:
  void stop(bool flushAsked);
  void run();

  File* file_;
  int64_t every_;
  int64_t unflushed_ = 0;
  std::mutex mutex_;
  std::condition_variable due_;
  std::condition_variable begun_;
  bool wanted_ = false;
  bool stopping_ = false;
  std::optional<Error> failed_;
  std::thread thread_;
  bool alone_ = false;  // no thread could be had: the final flush does it all
};

}  // namespace helper
