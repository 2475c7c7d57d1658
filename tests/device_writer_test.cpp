// The image writer on real files, and with faults forced through the calls it
// makes, so that each way a device or an image can fail is played out.
#include "burn_and_verify.h"

#include <algorithm>
#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "cancel.h"
#include "commands.h"
#include "digest.h"
#include "faulty_syscalls.h"
#include "map_fixture.h"
#include "support.h"

namespace {

using namespace testing_support;
using helper::Syscalls;


// An image and a device as files on a disk (write-out has something to do
// there, unlike on tmpfs), and a file that collects the progress lines.
class ImageWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    progressFd = ::open((dir / "progress").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(progressFd, 0);
  }
  void TearDown() override { ::close(progressFd); }

  helper::Outcome run(const std::string& isoPath, const std::string& devicePath) {
    return helper::burnCommand(isoPath, devicePath, {}, {}, {&helper::realSyscalls(), progressFd});
  }
  helper::Outcome run(FaultySyscalls& sys) { return helper::burnCommand(iso, device, {}, {}, {&sys, progressFd}); }
  FaultySyscalls faulty() { return FaultySyscalls(iso, device, progressFd); }
  std::string progress() { return readFile(dir / "progress"); }

  TempDir dir{"/var/tmp"};
  std::string iso = dir / "disk.iso";
  std::string device = dir / "device";
  int progressFd = -1;
};

TEST_F(ImageWriter, CopiesInWholeMebibytesAndReportsEachChunk) {
  std::string image = pattern(5 * kMiB / 2);
  writeFile(iso, image);
  writeFile(device, "");
  EXPECT_EQ(message(run(iso, device)), "success");
  EXPECT_EQ(progress(), "PROGRESS:40\nPROGRESS:80\nPROGRESS:100\n");
  EXPECT_TRUE(readFile(device) == image);
}

TEST_F(ImageWriter, KeepsTailAndLengthOfLongerDevice) {
  std::string image = pattern(3 * kMiB / 2, 1);
  std::string old = pattern(4 * kMiB, 2);
  writeFile(iso, image);
  writeFile(device, old);
  EXPECT_EQ(message(run(iso, device)), "success");
  std::string now = readFile(device);
  ASSERT_EQ(now.size(), old.size());
  EXPECT_TRUE(now.substr(0, image.size()) == image);
  EXPECT_TRUE(now.substr(image.size()) == old.substr(image.size()));
}

TEST_F(ImageWriter, EmptyImageWritesNothingAndSucceeds) {
  writeFile(iso, "");
  writeFile(device, "keep");
  auto sys = faulty();
  EXPECT_EQ(message(run(sys)), "success");
  EXPECT_EQ(progress(), "");
  EXPECT_EQ(readFile(device), "keep");
  EXPECT_EQ(sys.log, (std::vector<std::string>{"open iso", "find device", "open device", "fsync",
                                               "close device", "release device", "close iso"}));
}

TEST_F(ImageWriter, LargeImageTruncatesPercentagesTowardZero) {
  writeFile(iso, "");
  ASSERT_EQ(::truncate(iso.c_str(), 300 * kMiB), 0);
  EXPECT_EQ(message(run(iso, "/dev/null")), "success");
  std::string lines = progress();
  EXPECT_TRUE(lines.starts_with("PROGRESS:0\nPROGRESS:0\nPROGRESS:1\n")) << lines.substr(0, 60);
  EXPECT_TRUE(lines.ends_with("PROGRESS:99\nPROGRESS:100\n"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 300);
}

struct OpenFailure {
  std::string name;
  std::function<void(const std::string& dir)> setup;
  std::string isoName, deviceName;
  std::string expected;  // %d stands for the scratch directory
};

class ImageWriterFailure : public ImageWriter,
                           public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(ImageWriterFailure, NamesTheCauseAndWritesNothing) {
  const auto& c = GetParam();
  c.setup(dir.path());
  auto resolve = [&](const std::string& n) { return n.starts_with("/") ? n : dir / n; };
  auto outcome = run(resolve(c.isoName), resolve(c.deviceName));
  std::string expected = c.expected;
  for (size_t at; (at = expected.find("%d")) != std::string::npos;) {
    expected.replace(at, 2, dir.path());
  }
  EXPECT_EQ(message(outcome), expected);
  EXPECT_EQ(progress(), "");
  EXPECT_EQ(readFile(dir / "device"), "untouched");
  EXPECT_FALSE(exists(dir / "absent"));
}

void imageAndDevice(const std::string& d) {
  writeFile(d + "/disk.iso", pattern(kMiB));
  writeFile(d + "/device", "untouched");
}

INSTANTIATE_TEST_SUITE_P(
    Files, ImageWriterFailure,
    ::testing::Values(
        OpenFailure{"MissingImage", imageAndDevice, "none.iso", "device",
                    "failed to open iso: open %d/none.iso: no such file or directory"},
        OpenFailure{"MissingDeviceIsNotCreated", imageAndDevice, "disk.iso", "absent",
                    "failed to open device: open %d/absent: no such file or directory"},
        OpenFailure{"ImageIsDirectory", imageAndDevice, "", "device",
                    "read failed: read %d/: is a directory"},
        OpenFailure{"DeviceIsDirectory", imageAndDevice, "disk.iso", "",
                    "failed to open device: open %d/: is a directory"},
        OpenFailure{"DeviceFull", imageAndDevice, "disk.iso", "/dev/full",
                    "write failed: write /dev/full: no space left on device"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ImageWriter, SourceOfUnknownSizeIsCopiedWithoutProgress) {
  ASSERT_EQ(::mkfifo(iso.c_str(), 0600), 0);
  std::string image = pattern(5 * kMiB / 2, 4);
  std::thread feeder([&] { writeFile(iso, image); });
  writeFile(device, "");
  auto outcome = run(iso, device);
  feeder.join();
  EXPECT_EQ(message(outcome), "success");
  EXPECT_EQ(progress(), "");
  EXPECT_TRUE(readFile(device) == image);
}

TEST_F(ImageWriter, UnflushableTargetCountsAsFlushed) {
  writeFile(iso, pattern(kMiB));
  EXPECT_EQ(message(run(iso, "/dev/null")), "success");
  EXPECT_EQ(progress(), "PROGRESS:100\n");
}

// Each forced fault: what the writer must answer, what must be on the device,
// and the exact order of calls.
class ForcedFault : public ImageWriter {
 protected:
  void SetUp() override {
    ImageWriter::SetUp();
    image = pattern(3 * kMiB);
    writeFile(iso, image);
    writeFile(device, "");
  }
  std::string image;
};

// Where the log is checked: all of it, or its first or last calls only.
struct Calls {
  enum Part : std::uint8_t { None, All, First, Last } part = None;
  std::vector<std::string> calls;
};

// One fault forced through the calls the writer makes, and all it must
// leave behind: its answer, the lines, how much of the image the device
// holds, the calls in order.
struct FaultCase {
  std::string name;
  // Sets the hooks; `iso` and `image` for the cases that change the image.
  std::function<void(FaultySyscalls& sys, const std::string& iso, const std::string& image)> force;
  std::string message;   // %i stands for the image's path, %d for the device's
  std::string progress;  // the lines, all of them
  // How much of the image, as it is after the run, the device holds; npos
  // for all of it, 0 for no check.
  size_t written = std::string::npos;
  Calls log;
  // A checked burn: against the image's own digest, or another's. Its
  // device's first chunk must hold zeros unless the burn succeeded.
  // With a block map of the image: only its ranges are written, and the
  // first chunk is held back as for a digest.
  enum Check : std::uint8_t { Unchecked, RightDigest, WrongDigest, Mapped } check = Unchecked;
};

helper::Digest sha256Of(const std::string& bytes) {
  helper::Sha256 sha;
  sha.update(bytes);
  return sha.finish();
}

class ForcedFaults : public ForcedFault, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ForcedFaults, LeaveWhatTheyMust) {
  const FaultCase& c = GetParam();
  auto sys = faulty();
  c.force(sys, iso, image);
  helper::Options options;
  const helper::Digest other = sha256Of("another image");
  if (c.check == FaultCase::RightDigest) options.sha256 = sha256Of(image);
  if (c.check == FaultCase::WrongDigest) options.sha256 = other;
  // 12 KiB in the first chunk, 44 KiB in the second, 404 KiB in the third.
  const helper::BlockMap map = mapOf(image, 4096, {{1, 3}, {300, 310}, {600, 700}});
  if (c.check == FaultCase::Mapped) {
    writeFile(dir / "disk.bmap", bmapFile(map));
    options.bmap = dir / "disk.bmap";
    // What the ranges are written over, which the rest keeps.
    writeFile(device, std::string(3 * kMiB, '\0'));
  }
  const helper::Outcome outcome =
      helper::burnCommand(iso, device, options, {}, {&sys, progressFd});
  // The map is read once, whole, and closed before the device is found.
  for (std::string& call : sys.log) {
    if (call.ends_with(" " + dir / "disk.bmap")) call = call.substr(0, call.find(' ')) + " map";
  }
  std::string expected = c.message;
  for (size_t at; (at = expected.find("%h")) != std::string::npos;) {
    expected.replace(at, 2, helper::hex(sha256Of(image)));
  }
  for (size_t at; (at = expected.find("%w")) != std::string::npos;) {
    expected.replace(at, 2, helper::hex(other));
  }
  for (size_t at; (at = expected.find("%i")) != std::string::npos;) expected.replace(at, 2, iso);
  for (size_t at; (at = expected.find("%d")) != std::string::npos;) expected.replace(at, 2, device);
  EXPECT_EQ(message(outcome), expected);
  EXPECT_EQ(progress(), c.progress);
  if (c.check != FaultCase::Unchecked && !outcome) {
    EXPECT_TRUE(readFile(device).substr(0, kMiB) == std::string(kMiB, '\0'));
  }
  if (c.check == FaultCase::Mapped && outcome) {
    EXPECT_TRUE(readFile(device) == afterMappedBurn(std::string(3 * kMiB, '\0'), image, map));
  } else if (c.written != 0) {
    const std::string now = readFile(iso);
    EXPECT_TRUE(readFile(device) == now.substr(0, std::min(c.written, now.size())));
  }
  const auto n = static_cast<ptrdiff_t>(std::min(c.log.calls.size(), sys.log.size()));
  switch (c.log.part) {
    case Calls::None: break;
    case Calls::All: EXPECT_EQ(sys.log, c.log.calls); break;
    case Calls::First:
      EXPECT_EQ(std::vector<std::string>(sys.log.begin(), sys.log.begin() + n), c.log.calls);
      break;
    case Calls::Last:
      EXPECT_EQ(std::vector<std::string>(sys.log.end() - n, sys.log.end()), c.log.calls);
      break;
  }
}

const std::string kAllLines = "PROGRESS:33\nPROGRESS:66\nPROGRESS:100\n";
const std::vector<std::string> kEveryCall{
    "open iso", "find device", "open device",
    "write 1048576", "write-out 0",
    "write 1048576", "write-out 1", "wait 0", "drop 0", "PROGRESS:33",
    "write 1048576", "write-out 2", "wait 1", "drop 1", "PROGRESS:66",
    "fsync", "wait 2", "drop 2", "PROGRESS:100",
    "close device", "release device", "close iso"};

const std::vector<std::string> kCheckedCalls{
    "open iso", "find device", "open device",
    "write 1048576 at 0", "fsync",
    "write 1048576 at 1048576", "write-out 1",
    "write 1048576 at 2097152", "write-out 2", "wait 1", "drop 1", "PROGRESS:33",
    "fsync", "wait 2", "drop 2", "PROGRESS:66",
    "write 1048576 at 0", "fsync", "PROGRESS:100",
    "close device", "release device", "close iso"};

const std::vector<std::string> kMappedCalls{
    "open iso", "open map", "close map", "find device", "open device",
    "write 1048576 at 0", "fsync",
    "write 45056 at 1228800", "write-out 1",
    "write 413696 at 2457600", "write-out 2",
    "fsync", "wait 1", "drop 1", "PROGRESS:9", "wait 2", "drop 2", "PROGRESS:97",
    "write 12288 at 4096", "fsync", "PROGRESS:100",
    "close device", "release device", "close iso"};

// A short read is not a short chunk: the chunk is filled up first, so that
// a pipe delivers whole chunks too. A failing read or write keeps the chunks
// before it and their lines, and the failed chunk's predecessor is still
// waited for and reported. The last chunk is only reported once the flush
// has put it on the device. Each chunk goes to the device while the next is
// read, and a chunk's line comes only once the device has it; the last one
// after the final flush.
INSTANTIATE_TEST_SUITE_P(
    Faults, ForcedFaults,
    ::testing::Values(
        FaultCase{"ShortWritesAreResumed",
                  [](FaultySyscalls& sys, auto&, auto&) {
                    sys.onWrite = [](int nth) {
                      return nth % 2 ? std::optional<Fault>{{4096}} : std::nullopt;
                    };
                  },
                  "success", kAllLines, std::string::npos,
                  {Calls::First, {"open iso", "find device", "open device", "write 1048576",
                                  "write 1044480", "write-out 0"}}},
        FaultCase{"InterruptedCallsAreRestarted",
                  [](FaultySyscalls& sys, auto&, auto&) {
                    auto eintrOnFirst = onCall(1, {-1, EINTR});
                    sys.onOpen = eintrOnFirst;
                    sys.onWrite = eintrOnFirst;
                    sys.onRead = onCall(2, {-1, EINTR});
                    sys.onFsync = eintrOnFirst;
                  },
                  "success", kAllLines},
        FaultCase{"InterruptedDeviceOpenIsRestarted",
                  [](FaultySyscalls& sys, auto&, auto&) { sys.onOpen = onCall(3, {-1, EINTR}); },
                  "success", kAllLines, std::string::npos,
                  {Calls::First, {"open iso", "find device", "open device", "open device"}}},
        FaultCase{"WriteThatTransfersNothingIsAnError",
                  [](FaultySyscalls& sys, auto&, auto&) { sys.onWrite = onCall(2, {0}); },
                  "write failed: write %d: unexpected EOF", "PROGRESS:33\n", 0},
        FaultCase{"FailedThirdChunkKeepsFirstTwoAndTheirLines",
                  [](FaultySyscalls& sys, auto&, auto&) { sys.onWrite = onCall(3, {-1, EIO}); },
                  "write failed: write %d: input/output error", "PROGRESS:33\nPROGRESS:66\n",
                  2 * kMiB,
                  {Calls::All,
                   {"open iso", "find device", "open device", "write 1048576", "write-out 0",
                    "write 1048576", "write-out 1", "wait 0", "drop 0", "PROGRESS:33",
                    "write 1048576", "wait 1", "drop 1", "PROGRESS:66", "close device",
                    "release device", "close iso"}}},
        FaultCase{"ShortReadsAreJoinedIntoWholeChunks",
                  [](FaultySyscalls& sys, auto&, auto&) {
                    sys.onRead = [](int nth) {
                      return nth <= 3 ? std::optional<Fault>{{kMiB / 4}} : std::nullopt;
                    };
                  },
                  "success", kAllLines, std::string::npos, {Calls::All, kEveryCall}},
        FaultCase{"ReadErrorAfterSomeChunks",
                  [](FaultySyscalls& sys, auto&, auto&) { sys.onRead = onCall(3, {-1, EIO}); },
                  "read failed: read %i: input/output error", "PROGRESS:33\nPROGRESS:66\n", 0,
                  {Calls::Last, {"close device", "release device", "close iso"}}},
        FaultCase{"ImageThatGrowsIsCopiedToItsNewEnd",
                  [](FaultySyscalls& sys, const std::string& iso, const std::string& image) {
                    sys.onRead = [=](int nth) {
                      if (nth == 1) writeFile(iso, image + pattern(2 * kMiB, 9));
                      return std::optional<Fault>{};
                    };
                  },
                  "success",
                  "PROGRESS:33\nPROGRESS:66\nPROGRESS:100\nPROGRESS:133\nPROGRESS:166\n"},
        FaultCase{"ImageThatShrinksEndsEarlyWithSuccess",
                  [](FaultySyscalls& sys, const std::string& iso, auto&) {
                    sys.onRead = [=](int nth) {
                      if (nth == 1) {
                        EXPECT_EQ(::truncate(iso.c_str(), 3 * kMiB / 2), 0);
                      }
                      return std::optional<Fault>{};
                    };
                  },
                  "success", "PROGRESS:33\nPROGRESS:50\n", 0},
        FaultCase{"FailedFlushIsAWriteFailure",
                  [](FaultySyscalls& sys, auto&, auto&) {
                    sys.onFsync = [](int) { return std::optional<Fault>{{-1, EIO}}; };
                  },
                  "write failed: sync %d: input/output error", "PROGRESS:33\nPROGRESS:66\n", 0,
                  {Calls::Last, {"fsync", "close device", "release device", "close iso"}}},
        FaultCase{"ImageThatCannotBeOpenedLeavesDeviceAlone",
                  [](FaultySyscalls& sys, auto&, auto&) { sys.onOpen = onCall(1, {-1, EACCES}); },
                  "failed to open iso: open %i: permission denied", "", 0,
                  {Calls::All, {"open iso"}}},
        FaultCase{"SizeThatCannotBeTakenFailsTheImage",
                  [](FaultySyscalls& sys, auto&, auto&) {
                    sys.onStat = [](int) { return std::optional<Fault>{{-1, EOVERFLOW}}; };
                  },
                  "failed to open iso: stat %i: value too large for defined data type", "", 0,
                  {Calls::All, {"open iso", "close iso"}}},
        FaultCase{"DeviceThatCannotBeOpenedClosesImage",
                  [](FaultySyscalls& sys, auto&, auto&) { sys.onOpen = onCall(3, {-1, EBUSY}); },
                  "failed to open device: open %d: device or resource busy", "", 0,
                  {Calls::All,
                   {"open iso", "find device", "open device", "release device", "close iso"}}},
        // A checked burn zeros the first chunk and makes that durable before
        // anything else, writes every other chunk where it goes, and the
        // held-back first one last, once the image is proven and the rest
        // flushed.
        FaultCase{"CheckedBurnWritesTheFirstChunkLast",
                  [](FaultySyscalls&, auto&, auto&) {}, "success", kAllLines, std::string::npos,
                  {Calls::All, kCheckedCalls}, FaultCase::RightDigest},
        FaultCase{"CheckedBurnOfAnotherImageLeavesTheFirstChunkZero",
                  [](FaultySyscalls&, auto&, auto&) {}, "wrong image: %i: SHA-256 is %h, not %w",
                  "PROGRESS:33\n", 0,
                  {Calls::Last, {"write-out 2", "wait 1", "drop 1", "PROGRESS:33", "close device",
                                 "release device", "close iso"}},
                  FaultCase::WrongDigest},
        FaultCase{"CheckedBurnWriteFailureLeavesTheFirstChunkZero",
                  [](FaultySyscalls& sys, auto&, auto&) { sys.onWrite = onCall(3, {-1, EIO}); },
                  "write failed: write %d: input/output error", "PROGRESS:33\n", 0,
                  {}, FaultCase::RightDigest},
        FaultCase{"CheckedBurnFailedFlushLeavesTheFirstChunkZero",
                  [](FaultySyscalls& sys, auto&, auto&) { sys.onFsync = onCall(2, {-1, EIO}); },
                  "write failed: sync %d: input/output error", "PROGRESS:33\n", 0,
                  {}, FaultCase::RightDigest},
        // With a map: the first chunk zeroed first, each chunk's ranges at
        // their offsets, a wait for a chunk's worth of bytes rather than for
        // each chunk, the first chunk's ranges last.
        FaultCase{"MappedBurnWritesTheRangesWhereTheyLie",
                  [](FaultySyscalls&, auto&, auto&) {}, "success",
                  "PROGRESS:9\nPROGRESS:97\nPROGRESS:100\n", 0,
                  {Calls::All, kMappedCalls}, FaultCase::Mapped},
        FaultCase{"MappedBurnWriteFailureLeavesTheFirstChunkZero",
                  [](FaultySyscalls& sys, auto&, auto&) { sys.onWrite = onCall(3, {-1, EIO}); },
                  "write failed: write %d: input/output error", "PROGRESS:9\n", 0,
                  {}, FaultCase::Mapped},
        FaultCase{"EachLineWaitsForItsChunkToReachTheDevice",
                  [](FaultySyscalls&, auto&, auto&) {}, "success", kAllLines, std::string::npos,
                  {Calls::All, kEveryCall}}),
    [](const auto& info) { return info.param.name; });

class RefusedWriteOut : public ForcedFault, public ::testing::WithParamInterface<int> {};

// A target that cannot start write-out early is written as a plain copy and
// still flushed before the last line.
TEST_P(RefusedWriteOut, FallsBackToPlainCopy) {
  auto sys = faulty();
  sys.onSyncRange = onCall(1, {-1, GetParam()});
  EXPECT_EQ(message(run(sys)), "success");
  EXPECT_TRUE(readFile(device) == image);
  EXPECT_EQ(progress(), "PROGRESS:33\nPROGRESS:66\nPROGRESS:100\n");
  EXPECT_EQ(std::count(sys.log.begin(), sys.log.end(), "write-out 0"), 1);
  EXPECT_EQ(std::count_if(sys.log.begin(), sys.log.end(),
                          [](const std::string& e) { return e.starts_with("wait") ||
                                                            e.starts_with("write-out 1"); }),
            0);
  EXPECT_EQ(std::vector<std::string>(sys.log.end() - 5, sys.log.end()),
            (std::vector<std::string>{"fsync", "PROGRESS:100", "close device", "release device", "close iso"}));
}

INSTANTIATE_TEST_SUITE_P(Errno, RefusedWriteOut, ::testing::Values(ESPIPE, EINVAL));

struct WriteOutFault {
  std::string name;
  int call;  // which sync_file_range call fails: 1 write-out 0, 2 write-out 1, 3 wait 0
  std::vector<std::string> lastCalls;  // before the files are closed
  std::string progress;                // what is owed for the chunks before it
};

class WriteOutError : public ForcedFault, public ::testing::WithParamInterface<WriteOutFault> {};

// An error the device reports for a chunk ends the burn there, not in a
// final flush minutes later, and nothing more is written; chunks already on
// the device still get their lines.
TEST_P(WriteOutError, FailsAtItsChunk) {
  auto sys = faulty();
  sys.onSyncRange = onCall(GetParam().call, {-1, EIO});
  EXPECT_EQ(message(run(sys)), "write failed: sync " + device + ": input/output error");
  EXPECT_EQ(progress(), GetParam().progress);
  auto tail = GetParam().lastCalls;
  tail.insert(tail.end(), {"close device", "release device", "close iso"});
  EXPECT_EQ(std::vector<std::string>(sys.log.end() - static_cast<long>(tail.size()), sys.log.end()),
            tail);
}

INSTANTIATE_TEST_SUITE_P(Calls, WriteOutError,
                         ::testing::Values(
                             WriteOutFault{"StartOfFirstChunk", 1, {"write-out 0"}, ""},
                             WriteOutFault{"StartOfSecondChunk", 2,
                                           {"write-out 1", "wait 0", "drop 0", "PROGRESS:33"},
                                           "PROGRESS:33\n"},
                             WriteOutFault{"WaitForFirstChunk", 3, {"wait 0"}, ""}),
                         [](const auto& info) { return info.param.name; });

// tmpfs keeps a file in the page cache and nowhere else: there is nothing to
// write out, and asking would only cost time.
TEST_F(ForcedFault, FileInMemoryIsCopiedWithoutWriteOut) {
  TempDir shm("/dev/shm");
  std::string inMemory = shm / "device";
  writeFile(inMemory, "");
  FaultySyscalls sys(iso, inMemory, progressFd);
  EXPECT_EQ(message(helper::burnCommand(iso, inMemory, {}, {}, {&sys, progressFd})), "success");
  EXPECT_TRUE(readFile(inMemory) == image);
  EXPECT_EQ(progress(), "PROGRESS:33\nPROGRESS:66\nPROGRESS:100\n");
  EXPECT_EQ(std::count_if(sys.log.begin(), sys.log.end(),
                          [](const std::string& e) { return e.starts_with("write-out") ||
                                                            e.starts_with("wait"); }),
            0);
}

// A front end that cannot signal us (pkexec) cancels by closing the pipe.
TEST_F(ForcedFault, ClosedProgressPipeStopsWithoutFlush) {
  auto sys = faulty();
  sys.onProgress = onCall(1, {-1, EPIPE});
  EXPECT_EQ(message(run(sys)), "burn cancelled: standard output closed");
  EXPECT_EQ(std::vector<std::string>(sys.log.end() - 6, sys.log.end()),
            (std::vector<std::string>{"wait 0", "drop 0", "PROGRESS:33 (failed)", "close device",
                                      "release device", "close iso"}));
  EXPECT_EQ(std::count(sys.log.begin(), sys.log.end(), "write 1048576"), 2);
  EXPECT_TRUE(readFile(device) == image.substr(0, 2 * kMiB));
}

TEST_F(ForcedFault, OtherProgressWriteFailuresAreIgnored) {
  auto sys = faulty();
  sys.onProgress = [](int) { return std::optional<Fault>{{-1, ENOSPC}}; };
  EXPECT_EQ(message(run(sys)), "success");
  EXPECT_TRUE(readFile(device) == image);
}

TEST_F(ForcedFault, CancelSignalStopsAtTheNextChunk) {
  helper::catchCancelSignals();
  auto sys = faulty();
  sys.onRead = [](int nth) {
    if (nth == 2) std::raise(SIGTERM);
    return std::optional<Fault>{};
  };
  auto outcome = run(sys);
  helper::clearCancelSignal();
  EXPECT_EQ(message(outcome), "burn cancelled: terminated");
  // The chunk read as the signal came is still written; no line follows a
  // cancel, as one could block on a pipe nobody reads.
  EXPECT_EQ(progress(), "");
  EXPECT_EQ(std::count(sys.log.begin(), sys.log.end(), "fsync"), 0);
  EXPECT_EQ(std::count(sys.log.begin(), sys.log.end(), "write 1048576"), 2);
  EXPECT_TRUE(readFile(device) == image.substr(0, 2 * kMiB));
}

}  // namespace
