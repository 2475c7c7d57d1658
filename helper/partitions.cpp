/*
 * Asks a sandboxed child where the last partition on a device ends, and checks the answer before
 * passing it on. The child finishes in sendPartitionsAnswer, which writes one frame; partitionsEnd
 * takes that frame off the pipe, waits for the child and hands the frame's head to
 * partitionsEndFrom. Failures on the parent's side are worded by notRead, with the device's path.
 */
#include "partitions.h"

#include <optional>

#include "child_args.h"

namespace helper {

namespace {

Error notRead(const std::string& path, const std::string& why) {
  return Error("failed to read partitions: " + printable(path) + ": " + why);
}

constexpr std::string_view kMalformed = "partition table reader sent a malformed answer";

}  // namespace

void sendPartitionsAnswer(int out, PartitionsFound what, int64_t end) {
  // An end given with any other answer is sent as 0, since partitionsEndFrom takes a non-zero b
  // there as malformed.
  sendFrame(out, kPartitionsAnswer, what, what == kPartitionsFound ? end : 0);
  endChild(kChildDone);
}

Result<int64_t> partitionsEndFrom(const FrameHead& answer, const std::string& path) {
  const auto refused = [&](std::string_view why) -> Result<int64_t> {
    return std::unexpected(notRead(path, std::string(why)));
  };
  if (answer.type != kPartitionsAnswer || answer.length != 0 || answer.c != 0) {
    return refused(kMalformed);
  }
  if (answer.a != kPartitionsFound && answer.b != 0) return refused(kMalformed);
  switch (answer.a) {
    case kPartitionsFound:
      // Zero would pass the remainder test, so the sign is tested too: 1048576 is 2048 sectors and
      // is returned, 1000 leaves 488 over and is refused.
      if (answer.b <= 0 || answer.b % kPartitionSector != 0) return refused(kMalformed);
      return answer.b;
    case kNoPartitionTable:
      return refused("no partition table");
    case kNoPartitions:
      return refused("no partitions");
    case kCannotProbe:
      return refused("cannot probe");
    default:
      return refused(kMalformed);
  }
}

Result<int64_t> partitionsEnd(const File& device, const OnBehalf& caller) {
  const std::string& path = device.path();
  auto child = SandboxedChild::execute(ChildKind::PartitionReader, unprivilegedIdentity(caller),
                                       {device.fd()}, toDeviceArgs(device.fd()), path);
  if (!child) return std::unexpected(notRead(path, child.error().message()));
  FrameReader frames(std::move(child->output()));
  auto got = frames.next();
  if (!got) return std::unexpected(notRead(path, got.error().message()));
  std::optional<FrameHead> answer;
  if (*got == FrameReader::Got::Frame) answer = frames.frame().head;
  // One frame and nothing after it; anything else is not our child's.
  if (answer) {
    auto after = frames.next();
    if (!after) return std::unexpected(notRead(path, after.error().message()));
    if (*after != FrameReader::Got::Closed) {
      // A child that sent more than its one frame may not end by itself, so it is killed rather
      // than waited for.
      child->killAndReap();
      return std::unexpected(notRead(path, std::string(kMalformed)));
    }
  }
  // How it ended comes first: a child that was killed, or could not be
  // confined, said nothing worth checking.
  if (auto ended = child->reap(); !ended) return std::unexpected(notRead(path, ended.error().message()));
  // reap() found no failure, yet no frame had come.
  if (!answer) return std::unexpected(notRead(path, std::string(kMalformed)));
  return partitionsEndFrom(*answer, path);
}

}  // namespace helper
