// The helper's operations as the front end strings them together, for tests
// that call them in-process.
#pragma once

#include <string>

#include "formatter.h"
#include "image.h"
#include "image_writer.h"
#include "sys.h"
#include "target.h"
#include "verifier.h"

namespace testing_support {

// burn <iso> <device>: the image, then the device found and locked, its room
// checked, and the copy.
inline helper::Outcome burnFiles(const std::string& iso, const std::string& device,
                                 helper::Syscalls& sys, int progressFd) {
  auto image = helper::openImage(iso, {}, sys);
  if (!image) return std::unexpected(image.error());
  auto target = helper::findTarget(device, helper::LockMode::Exclusive, {}, sys);
  if (!target) return std::unexpected(target.error());
  if (auto room = target->checkRoom((*image)->size()); !room) return room;
  return helper::burn(**image, *target, sys, progressFd);
}

// verify <iso> <device>.
inline helper::Outcome verifyFiles(const std::string& iso, const std::string& device,
                                   helper::Syscalls& sys, int progressFd) {
  auto image = helper::openImage(iso, {}, sys);
  if (!image) return std::unexpected(image.error());
  auto target = helper::findTarget(device, helper::LockMode::Shared, {}, sys);
  if (!target) return std::unexpected(target.error());
  return helper::verify(**image, *target, sys, progressFd);
}

// format <device>, with the tools `run` stands for.
inline helper::Outcome formatFile(const std::string& device,
                                  const helper::ToolRunner& run = helper::runTool) {
  if (auto ok = helper::checkFormatPath(device); !ok) return ok;
  auto target = helper::findTarget(device, helper::LockMode::Exclusive);
  if (!target) return std::unexpected(target.error());
  return helper::format(*target, run);
}

}  // namespace testing_support
