#include "commands.h"

#include <fcntl.h>

#include <algorithm>
#include <csignal>

#include "backup.h"
#include "block_map.h"
#include "capacity_check.h"
#include "cancel.h"
#include "device_set.h"
#include "fan_out.h"
#include "formatter.h"
#include "open_image.h"
#include "partitions.h"
#include "plan.h"
#include "target.h"
#include "burn_and_verify.h"

namespace helper {

Error told(std::string_view command, const Error& error) {
  if (auto go = checkCancel(); !go) return go.error().wrap(std::string(command) + " cancelled");
  return error;
}

namespace {

Outcome toldAs(std::string_view command, Outcome outcome) {
  if (!outcome) return std::unexpected(told(command, outcome.error()));
  return outcome;
}

// What the command moves: the whole image, or the ranges of the block map
// asked for, read and checked against the image.
Result<Plan> planFor(const Options& options, const Image& image, const OnBehalf& caller,
                     const Seams& seams) {
  if (!options.bmap) return Plan::whole(image.size(), options.sha256);
  auto map = readBlockMap(*options.bmap, caller, *seams.sys);
  if (!map) return std::unexpected(map.error());
  return Plan::mapped(std::move(*map), *options.bmap, image.size(), image.path(), options.sha256);
}

// The operand's device, then the --also= ones.
std::vector<std::string> devicesOf(const std::string& device, const Options& options) {
  std::vector<std::string> devices{device};
  devices.insert(devices.end(), options.also.begin(), options.also.end());
  return devices;
}

// burn with --also=: every device found, measured and locked before any is
// formatted, and every one formatted before any is written.
Outcome burnSeveralSteps(const std::vector<std::string>& devices, Image& image, Plan& plan,
                         const Options& options, const OnBehalf& caller, const Seams& seams) {
  if (options.format) {
    for (const std::string& device : devices) {
      if (auto ok = checkFormatPath(device); !ok) return ok;
    }
  }
  auto targets = findTargets(devices, LockMode::Exclusive, caller, *seams.sys);
  if (!targets) return std::unexpected(targets.error());
  for (const Target& target : *targets) {
    if (auto ok = target.checkWritable(); !ok) return ok;
    if (auto room = target.checkRoom(plan.size()); !room) return room;
  }
  if (options.format) {
    for (const Target& target : *targets) {
      if (auto ok = format(target, seams.run); !ok) return ok;
    }
  }
  return burnSeveral(image, plan, *targets, *seams.sys, seams.progressFd);
}

Outcome burnSteps(const std::string& iso, const std::string& device, const Options& options,
                  const OnBehalf& caller, const Seams& seams) {
  const bool formatFirst = options.format;
  // The image first: a burn that cannot read its image must not have
  // formatted the device on the way.
  auto image = openImage(iso, caller, *seams.sys, options.sha256.has_value());
  if (!image) return std::unexpected(image.error());
  // So must its block map, and the two must belong together.
  auto plan = planFor(options, **image, caller, seams);
  if (!plan) return std::unexpected(plan.error());
  if (!options.also.empty()) {
    return burnSeveralSteps(devicesOf(device, options), **image, *plan, options, caller, seams);
  }
  if (formatFirst) {
    if (auto ok = checkFormatPath(device); !ok) return ok;
  }
  auto target = findTarget(device, LockMode::Exclusive, caller, *seams.sys);
  if (!target) return std::unexpected(target.error());
  if (auto ok = target->checkWritable(); !ok) return ok;
  // Nor may it format a device the image will not fit on.
  if (auto room = target->checkRoom(plan->size()); !room) return room;
  if (formatFirst) {
    if (auto ok = format(*target, seams.run); !ok) return ok;
  }
  if (!options.verify) return burn(**image, *plan, *target, *seams.sys, seams.progressFd);
  // Should a chunk read back differ, the image is opened again as it was
  // the first time, to name the byte.
  const ImageOpener reopen = [&] { return openImage(iso, caller, *seams.sys); };
  return burn(**image, *plan, *target, *seams.sys, seams.progressFd, &reopen);
}

Outcome formatSteps(const std::string& device, const OnBehalf& caller, const Seams& seams) {
  if (auto ok = checkFormatPath(device); !ok) return ok;
  auto target = findTarget(device, LockMode::Exclusive, caller, *seams.sys);
  if (!target) return std::unexpected(target.error());
  if (auto ok = target->checkWritable(); !ok) return ok;
  return format(*target, seams.run);
}

// The same finding, checking and locking as a format: the check erases the
// device as a format does.
Outcome checkSteps(const std::string& device, const OnBehalf& caller, const Seams& seams) {
  if (auto ok = checkFormatPath(device); !ok) return ok;
  auto target = findTarget(device, LockMode::Exclusive, caller, *seams.sys);
  if (!target) return std::unexpected(target.error());
  if (auto ok = target->checkWritable(); !ok) return ok;
  return checkCapacity(*target, seams.run, *seams.sys, seams.progressFd);
}

Outcome verifySteps(const std::string& iso, const std::string& device, const Options& options,
                    const OnBehalf& caller, const Seams& seams) {
  auto image = openImage(iso, caller, *seams.sys, options.sha256.has_value());
  if (!image) return std::unexpected(image.error());
  auto plan = planFor(options, **image, caller, seams);
  if (!plan) return std::unexpected(plan.error());
  if (!options.also.empty()) {
    auto targets = findTargets(devicesOf(device, options), LockMode::Shared, caller, *seams.sys);
    if (!targets) return std::unexpected(targets.error());
    return verifySeveral(**image, *plan, *targets, *seams.sys, seams.progressFd);
  }
  auto target = findTarget(device, LockMode::Shared, caller, *seams.sys);
  if (!target) return std::unexpected(target.error());
  return verify(**image, *plan, *target, *seams.sys, seams.progressFd);
}

// The image's name is checked first, the device found and looked at before
// the file is made: a refusal leaves nothing behind.
Outcome backupSteps(const std::string& device, const std::string& image, const Options& options,
                    const OnBehalf& caller, const Seams& seams) {
  auto format = backupFormat(image);
  if (!format) return std::unexpected(format.error());
  auto target = findTarget(device, LockMode::Shared, caller, *seams.sys);
  if (!target) return std::unexpected(target.error());
  if (auto ok = checkNotMountedWritable(*target); !ok) return ok;
  int64_t size = target->capacity();
  if (!target->isBlockDevice()) {
    auto file = target->open(O_RDONLY);
    if (!file) return std::unexpected(file.error());
    auto bytes = file->size();
    if (!bytes) return std::unexpected(bytes.error().wrap("failed to open device"));
    size = *bytes;
  }
  if (options.partitions) {
    auto device = target->open(O_RDONLY);
    if (!device) return std::unexpected(device.error());
    auto end = partitionsEnd(*device, caller);
    if (!end) return std::unexpected(end.error());
    size = std::min(size, *end);
  }
  return backup(*target, size, image, *format, caller, *seams.sys, seams.progressFd);
}

}  // namespace

Outcome burnCommand(const std::string& iso, const std::string& device, const Options& options,
                    const OnBehalf& caller, const Seams& seams) {
  return toldAs("burn", burnSteps(iso, device, options, caller, seams));
}

Outcome formatCommand(const std::string& device, const OnBehalf& caller, const Seams& seams) {
  return toldAs("format", formatSteps(device, caller, seams));
}

Outcome checkCommand(const std::string& device, const OnBehalf& caller, const Seams& seams) {
  return toldAs("check", checkSteps(device, caller, seams));
}

Outcome verifyCommand(const std::string& iso, const std::string& device, const Options& options,
                      const OnBehalf& caller, const Seams& seams) {
  return toldAs("verify", verifySteps(iso, device, options, caller, seams));
}

Outcome backupCommand(const std::string& device, const std::string& image,
                      const Options& options, const OnBehalf& caller, const Seams& seams) {
  return toldAs("backup", backupSteps(device, image, options, caller, seams));
}

namespace {

// If we were started with 0, 1 or 2 closed, the next open would take that
// number, and progress lines meant for standard output would be written into
// the device. /dev/null fills any gap first.
Outcome holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    // Not close-on-exec: it stands for 0, 1 or 2, which tools inherit.
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) return fail("open /dev/null: " + describeErrno(errno));
    if (null != fd) {
      return fail("open /dev/null: descriptor " + std::to_string(null) + " is not " +
                  std::to_string(fd));
    }
  }
  return {};
}

}  // namespace

Outcome prepareProcess() {
  if (auto held = holdStandardDescriptors(); !held) return held;
  // Dispositions are inherited from whoever started us, and some would break
  // us: an ignored SIGCHLD makes the kernel reap our tools itself, so waiting
  // for one fails and a formatted device looks like a failed format; a
  // file-size limit would kill us with SIGXFSZ instead of failing the write
  // with "file too large". A reader that went away is a cancel, told by EPIPE,
  // so SIGPIPE must not kill us either.
  (void)::signal(SIGCHLD, SIG_DFL);
  (void)::signal(SIGXFSZ, SIG_IGN);
  (void)::signal(SIGPIPE, SIG_IGN);
  catchCancelSignals();
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  return {};
}

}  // namespace helper
