/*
 * Polls for the lock without blocking and sleeps between tries, so that a cancel is seen between
 * two sleeps.
 */
#include "device_lock.h"

#include <sys/file.h>

#include <cerrno>
#include <thread>

#include "cancel.h"

namespace helper {

Result<DeviceLock> lockDisk(File disk, LockMode mode, const std::string& shownPath,
                            std::chrono::milliseconds patience) {
  const int op = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  const auto step = std::chrono::milliseconds(50);
  for (auto waited = std::chrono::milliseconds(0);; waited += step) {
    int err = disk.lock(op);
    if (err == 0) return DeviceLock(std::move(disk));
    // By default the tries come at 0, 50 and so on to 3000 ms slept; the last turns EWOULDBLOCK
    // into EBUSY, which the next line returns.
    if (err == EWOULDBLOCK && waited >= patience) err = EBUSY;
    if (err != EWOULDBLOCK) return std::unexpected(fileError("lock", shownPath, err));
    if (auto go = checkCancel(); !go) {
      return std::unexpected(go.error().wrap("lock " + printable(shownPath)));
    }
    std::this_thread::sleep_for(step);
  }
}

}  // namespace helper
