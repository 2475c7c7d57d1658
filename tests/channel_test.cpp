// The channel between the decoder child and us, with a real forked child at
// the other end: the data through the shared ring, the child waiting for
// slots we give back, failures, and a child that sends anything at all.
#include "channel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "sandboxed_child.h"
#include "support.h"

namespace {

using helper::ChunkReceiver;
using helper::ChunkSender;
using helper::kChunkSize;
using helper::kSlots;
using helper::Ring;
using testing_support::kMiB;

// The pipe is named after the image, as the reader of a decoded image names it.
const std::string kName = "disk.img.xz";
std::string because(std::string_view reason) { return "read " + kName + ": " + std::string(reason); }
const std::string kMalformed = because("decompressor sent malformed records");
const std::string kStoppedEarly = because("decompressor stopped before the end of the data");
const std::string kCorrupt = because("compressed data is corrupt");

// Byte `i` of the data: 251 is prime and no divisor of a chunk, so a chunk
// out of place or overwritten before we took it shows.
char byteAt(int64_t i) { return static_cast<char>(i % 251); }

// A child at the far end of a ring and a pipe, and our receiver.
struct Link {
  helper::ChildProcess child;
  std::optional<ChunkReceiver> receiver;
  const char* slots = nullptr;  // where the ring's slots are mapped here
};

void connect(Link& link, const std::function<void(const Ring&, int)>& body) {
  auto ring = Ring::create();
  ASSERT_TRUE(ring) << ring.error().message();
  auto pipe = helper::makePipe();
  ASSERT_TRUE(pipe) << pipe.error().message();
  const int out = pipe->write.get();
  auto child = helper::ChildProcess::start([&] { body(*ring, out); });
  ASSERT_TRUE(child) << child.error().message();
  pipe->write.reset();
  link.child = std::move(*child);
  link.slots = ring->slots().data();
  link.receiver.emplace(helper::File::adopt(std::move(pipe->read), kName), std::move(*ring),
                        helper::Compression::Xz);
}

// Decodes `total` bytes of byteAt() into the sender, in pieces of `step`
// that straddle the slots' edges, as a decoder's output does.
void produce(ChunkSender& out, int64_t total, size_t step = 100'000) {
  for (int64_t done = 0; done < total;) {
    auto space = out.space();
    const size_t n = std::min({space.size(), step, static_cast<size_t>(total - done)});
    for (size_t i = 0; i < n; ++i) space[i] = static_cast<uint8_t>(byteAt(done + static_cast<int64_t>(i)));
    done += static_cast<int64_t>(n);
    out.produced(n, done / 3);  // as if the data were compressed to a third
  }
}

// There is no child of ours left, running or a zombie.
void expectNoChildLeft() {
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// ---- The data through the ring ----

struct Stream {
  std::string name;
  int64_t total;
  bool stated;  // the sender states the size first
};

class RoundTrip : public ::testing::TestWithParam<Stream> {};

TEST_P(RoundTrip, CarriesTheDataInOrderAndEndsAtTheEnd) {
  const Stream s = GetParam();
  Link link;
  connect(link, [&](const Ring& ring, int pipe) {
    ChunkSender out(ring, pipe);
    out.sendSize(s.stated ? s.total : -1);
    produce(out, s.total);
    out.finish(s.total / 3 + 7);
  });
  auto& in = *link.receiver;
  auto size = in.statedSize();
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, s.stated ? s.total : -1);

  int64_t at = 0;
  int64_t consumed = 0;
  for (size_t n = 0;; ++n) {
    auto chunk = in.next();
    ASSERT_TRUE(chunk) << chunk.error().message();
    if (chunk->data.empty()) break;
    if (n == 0) {
      // Time for the child to fill every slot it may: one that did not wait
      // for the slots we hold would overwrite this chunk meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_EQ(chunk->data.data(), link.slots + (n % kSlots) * kChunkSize) << "chunk " << n;
    const bool last = at + static_cast<int64_t>(kChunkSize) >= s.total;
    ASSERT_EQ(chunk->data.size(), last ? static_cast<size_t>(s.total - at) : kChunkSize);
    EXPECT_EQ(in.ended(), last) << "chunk " << n;
    for (size_t i = 0; i < chunk->data.size(); ++i) {
      if (chunk->data[i] != byteAt(at + static_cast<int64_t>(i))) {
        FAIL() << "chunk " << n << " differs at byte " << i;
      }
    }
    EXPECT_GE(chunk->consumed, consumed);
    consumed = chunk->consumed;
    at += static_cast<int64_t>(chunk->data.size());
  }
  EXPECT_EQ(at, s.total);
  EXPECT_TRUE(in.ended());
  // The end stays the end, with all the compressed bytes taken.
  auto again = in.next();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->data.empty());
  EXPECT_EQ(again->consumed, s.total / 3 + 7);
  EXPECT_EQ(testing_support::message(link.child.reap()), "success");
  expectNoChildLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Channel, RoundTrip,
    ::testing::Values(
        // Over twice what the ring holds: the child waits for slots back.
        Stream{"ManySlotsThenAShortOne", 20 * static_cast<int64_t>(kMiB) + 12345, true},
        Stream{"WholeSlotsOnly", 9 * static_cast<int64_t>(kMiB), false},
        Stream{"LessThanASlot", 1000, false},
        Stream{"Nothing", 0, true}),
    [](const auto& info) { return info.param.name; });

// The sender needs no call the decoder's filter refuses: writes on the pipe,
// and the futex it waits on while we hold every slot.
TEST(Channel, SenderWorksInsideTheSandbox) {
  const int64_t total = 12 * static_cast<int64_t>(kMiB);
  auto ring = Ring::create();
  ASSERT_TRUE(ring) << ring.error().message();
  struct Sender final : helper::ChildWork {
    const Ring* ring;
    int64_t total;
    [[noreturn]] void run(int pipe) override {
      ChunkSender out(*ring, pipe);
      out.sendSize(total);
      produce(out, total, kChunkSize);
      out.finish(total);
    }
  } work;
  work.ring = &*ring;
  work.total = total;
  const int image = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(image, 0);
  auto child = helper::SandboxedChild::start(helper::ChildKind::Decoder,
                                             helper::unprivilegedIdentity({}), image, work, kName);
  ::close(image);
  ASSERT_TRUE(child) << child.error().message();
  ChunkReceiver in(std::move(child->output()), std::move(*ring), helper::Compression::Xz);
  int64_t at = 0;
  for (;;) {
    auto chunk = in.next();
    ASSERT_TRUE(chunk) << chunk.error().message();
    if (chunk->data.empty()) break;
    if (at == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    at += static_cast<int64_t>(chunk->data.size());
  }
  EXPECT_EQ(at, total);
  EXPECT_EQ(testing_support::message(child->reap()), "success");
}

// ---- Failures the child reports ----

// A failure is often found only at a chunk's end, by a check over all of
// it: the chunk before a failure is never handed out, the ones before that are.
struct Cut {
  std::string name;
  int64_t before;   // bytes decoded before the failure
  size_t handedOut;
};

class FailureAfterData : public ::testing::TestWithParam<Cut> {};

TEST_P(FailureAfterData, WithholdsTheChunkBeforeIt) {
  const Cut c = GetParam();
  Link link;
  connect(link, [&](const Ring& ring, int pipe) {
    ChunkSender out(ring, pipe);
    out.sendSize(-1);
    produce(out, c.before);
    out.fail(helper::kCorrupt);
  });
  auto& in = *link.receiver;
  size_t got = 0;
  for (;;) {
    auto chunk = in.next();
    if (!chunk) {
      EXPECT_EQ(chunk.error().message(), kCorrupt);
      break;
    }
    ASSERT_FALSE(chunk->data.empty()) << "the data ended despite the failure";
    ++got;
  }
  EXPECT_EQ(got, c.handedOut);
  EXPECT_FALSE(in.closedEarly());
  ASSERT_TRUE(in.decoderFailure());
  EXPECT_EQ(in.decoderFailure()->code, helper::kCorrupt);
  // It stays failed.
  auto again = in.next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kCorrupt);
  EXPECT_EQ(testing_support::message(link.child.reap()), "exited with status 1");
  expectNoChildLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Channel, FailureAfterData,
    ::testing::Values(Cut{"RightAfterAFullChunk", 3 * static_cast<int64_t>(kMiB), 2},
                      Cut{"WithinAChunk", 5 * static_cast<int64_t>(kMiB) / 2, 2},
                      Cut{"InTheFirstChunk", 1000, 0},
                      // More than the ring holds went before it.
                      Cut{"AfterTheRingWentRound", 11 * static_cast<int64_t>(kMiB), 10}),
    [](const auto& info) { return info.param.name; });

struct Reported {
  std::string name;
  helper::Failure code;
  int64_t detail;
  bool beforeSize;  // a refusal, before anything is known of the data
  std::string reason;
};

class Failures : public ::testing::TestWithParam<Reported> {};

TEST_P(Failures, AreWordedByUsAndKeptForTheCaller) {
  const Reported r = GetParam();
  Link link;
  connect(link, [&](const Ring& ring, int pipe) {
    ChunkSender out(ring, pipe);
    if (!r.beforeSize) out.sendSize(-1);
    out.fail(r.code, r.detail);
  });
  auto& in = *link.receiver;
  auto size = in.statedSize();
  ASSERT_EQ(size.has_value(), !r.beforeSize);
  auto chunk = in.next();
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().message(), because(r.reason));
  if (r.beforeSize) {
    EXPECT_EQ(size.error().message(), because(r.reason));
  }
  ASSERT_TRUE(in.decoderFailure());
  EXPECT_EQ(in.decoderFailure()->code, r.code);
  EXPECT_EQ(in.decoderFailure()->detail, r.detail);
  EXPECT_FALSE(in.closedEarly());
}

INSTANTIATE_TEST_SUITE_P(
    Channel, Failures,
    ::testing::Values(
        Reported{"Corrupt", helper::kCorrupt, 0, false, "compressed data is corrupt"},
        Reported{"Truncated", helper::kTruncated, 0, false, "unexpected end of compressed data"},
        Reported{"NoMemory", helper::kNoMemory, 0, false, "not enough memory to decompress"},
        Reported{"Unsupported", helper::kUnsupported, 0, false, "unsupported compression options"},
        Reported{"ReadError", helper::kReadError, EIO, false, "input/output error"},
        Reported{"NotTheFormat", helper::kNotFormat, 0, true, "not xz data"},
        Reported{"SeveralFiles", helper::kFileCount, 3, true,
                 "the archive holds 3 files; one image expected"},
        Reported{"NoFile", helper::kFileCount, 0, true, "the archive holds 0 files; one image expected"}),
    [](const auto& info) { return info.param.name; });

// ---- A child that sends anything ----

// Frames as a child could write them (channel.h has their fields).
struct Raw {
  uint32_t type = 0;
  int64_t a = 0;
  int64_t b = 0;
  int64_t c = 0;
  std::string payload;
};
Raw size(int64_t bytes) { return {.type = helper::kSizeFrame, .a = bytes}; }
// The least the data will be: what a pipe shows of its first frame.
Raw sizeAtLeast(int64_t bytes) { return {.type = helper::kSizeFrame, .a = bytes, .b = 1}; }
Raw chunk(uint64_t slot, int64_t length = kChunkSize, int64_t consumed = 0) {
  return {.type = helper::kChunkFrame, .a = static_cast<int64_t>(slot * kChunkSize), .b = length,
          .c = consumed};
}
Raw end(int64_t consumed = 0) { return {.type = helper::kEndFrame, .a = consumed}; }
Raw failure(int64_t code, int64_t detail = 0) {
  return {.type = helper::kFailureFrame, .a = code, .b = detail};
}
std::string bytes(std::initializer_list<Raw> frames) {
  std::string out;
  for (const auto& f : frames) out += helper::encodeFrame(f.type, f.a, f.b, f.c, f.payload);
  return out;
}

// A child that writes `sent` on the pipe and ends: what a decoder taken
// over by a crafted image could do.
void sendRaw(Link& link, const std::string& sent) {
  connect(link, [&sent](const Ring&, int pipe) {
    std::string_view left = sent;
    while (!left.empty()) {
      const ssize_t n = ::write(pipe, left.data(), left.size());
      if (n <= 0) ::_exit(2);
      left.remove_prefix(static_cast<size_t>(n));
    }
    ::_exit(0);
  });
}

struct Crafted {
  std::string name;
  std::string sent;
  std::string reason;
  size_t handedOut;  // chunks handed out before the error
};

class Hostile : public ::testing::TestWithParam<Crafted> {};

TEST_P(Hostile, GetsOneReasonAndNothingPastTheLastGoodChunk) {
  const Crafted c = GetParam();
  Link link;
  sendRaw(link, c.sent);
  auto& in = *link.receiver;
  size_t got = 0;
  std::optional<std::string> error;
  // Bounded: more calls than messages sent means it never stopped.
  for (size_t calls = 0; calls <= c.sent.size() / 32 + 2; ++calls) {
    auto next = in.next();
    if (!next) {
      error = next.error().message();
      break;
    }
    ASSERT_FALSE(next->data.empty()) << "taken for the end of the data";
    ASSERT_EQ(next->data.data(), link.slots + (got % kSlots) * kChunkSize);
    ASSERT_EQ(next->data.size(), kChunkSize);
    ++got;
  }
  ASSERT_TRUE(error) << "no error after " << got << " chunks";
  EXPECT_EQ(*error, c.reason);
  EXPECT_EQ(got, c.handedOut);
  EXPECT_EQ(in.closedEarly(), c.reason == kStoppedEarly);
  EXPECT_FALSE(in.decoderFailure());
  auto again = in.next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), c.reason);
  // What owns the child reaps it, as the reader of a decoded image does.
  link.child.killAndReap();
  expectNoChildLeft();
}

const int64_t kSlot = static_cast<int64_t>(kChunkSize);

INSTANTIATE_TEST_SUITE_P(
    Channel, Hostile,
    ::testing::Values(
        Crafted{"UnknownType", bytes({size(-1), chunk(0), chunk(1), {.type = 9}}), kMalformed, 1},
        Crafted{"Zeros", bytes({size(-1), chunk(0), chunk(1), {}}), kMalformed, 1},
        Crafted{"ChunkJustPastTheRing", bytes({size(-1), chunk(0), chunk(1), chunk(kSlots)}),
                kMalformed, 1},
        Crafted{"ChunkFarOutsideTheRing",
                bytes({size(-1), chunk(0), {.type = helper::kChunkFrame, .a = -4096, .b = 1}}),
                kMalformed, 0},
        Crafted{"ChunkOutOfOrder", bytes({size(-1), chunk(0), chunk(1), chunk(3)}), kMalformed, 1},
        Crafted{"ChunkAgain", bytes({size(-1), chunk(0), chunk(1), chunk(1)}), kMalformed, 1},
        Crafted{"ChunkOverlappingTheLast",
                bytes({size(-1), chunk(0), chunk(1),
                       {.type = helper::kChunkFrame, .a = 2 * kSlot - 4096, .b = kSlot}}),
                kMalformed, 1},
        // The first slot again while we still hold the last: the ring has
        // not gone round.
        Crafted{"ChunkInTheSlotWeHold", bytes({size(-1), chunk(0), chunk(1), chunk(0)}), kMalformed,
                1},
        Crafted{"ChunkLongerThanASlot", bytes({size(-1), chunk(0), chunk(1, kChunkSize + 1)}),
                kMalformed, 0},
        Crafted{"EmptyChunk", bytes({size(-1), chunk(0), chunk(1), chunk(2, 0)}), kMalformed, 1},
        Crafted{"ChunkAfterAShortOne", bytes({size(-1), chunk(0), chunk(1, 100), chunk(2)}),
                kMalformed, 1},
        Crafted{"ConsumedGoesDown",
                bytes({size(-1), chunk(0, kChunkSize, 500), chunk(1, kChunkSize, 600),
                       chunk(2, kChunkSize, 599)}),
                kMalformed, 1},
        Crafted{"ConsumedGoesDownAtTheEnd", bytes({size(-1), chunk(0, kChunkSize, 500), end(499)}),
                kMalformed, 0},
        Crafted{"NegativeConsumed", bytes({size(-1), chunk(0, kChunkSize, -1)}), kMalformed, 0},
        Crafted{"DataPastTheStatedSize",
                bytes({size(5 * kSlot / 2), chunk(0), chunk(1), chunk(2)}), kCorrupt, 1},
        Crafted{"EndBeforeTheStatedSize", bytes({size(3 * kSlot), chunk(0), chunk(1), end()}),
                kCorrupt, 1},
        Crafted{"SecondSize", bytes({size(-1), chunk(0), chunk(1), size(-1)}), kMalformed, 1},
        Crafted{"SizeBelowNone", bytes({size(-2)}), kMalformed, 0},
        Crafted{"ChunkBeforeTheSize", bytes({chunk(0), size(-1)}), kMalformed, 0},
        Crafted{"EndBeforeTheSize", bytes({end()}), kMalformed, 0},
        Crafted{"FieldItDoesNotUse", bytes({size(-1), chunk(0), chunk(1), {.type = helper::kEndFrame, .c = 7}}),
                kMalformed, 1},
        Crafted{"APayload", bytes({size(-1), chunk(0), chunk(1), {.type = helper::kEndFrame, .payload = "x"}}),
                kMalformed, 1},
        Crafted{"NegativeLength", bytes({size(-1), chunk(0), chunk(1, -1)}), kMalformed, 0},
        Crafted{"UnknownFailure", bytes({size(-1), chunk(0), chunk(1), failure(99)}), kMalformed, 1},
        Crafted{"ReadErrorWithoutErrno", bytes({size(-1), failure(helper::kReadError)}), kMalformed,
                0},
        Crafted{"OneFileIsNoFailure", bytes({failure(helper::kFileCount, 1)}), kMalformed, 0},
        Crafted{"TornMessage", bytes({size(-1), chunk(0), chunk(1)}) + bytes({chunk(2)}).substr(0, 10),
                kMalformed, 1},
        Crafted{"PipeClosedEarly", bytes({size(-1), chunk(0), chunk(1)}), kStoppedEarly, 1},
        Crafted{"PipeClosedAfterAShortChunk", bytes({size(-1), chunk(0), chunk(1, 100)}),
                kStoppedEarly, 1},
        Crafted{"NothingSent", "", kStoppedEarly, 0},
        // A floor may be passed, never fallen short of.
        Crafted{"EndBelowTheFloor", bytes({sizeAtLeast(3 * kSlot), chunk(0), chunk(1), end()}),
                kCorrupt, 1},
        // Data past a floor is no fault: only the closed pipe stops it here.
        Crafted{"DataPastTheFloor", bytes({sizeAtLeast(kSlot / 2), chunk(0), chunk(1), chunk(2)}),
                kStoppedEarly, 2}),
    [](const auto& info) { return info.param.name; });

// The fuzz target starts from the committed corpus: each entry must still
// be a sequence that gets to its end, or it starts the fuzzer nowhere.
TEST(Channel, FuzzCorpusReachesItsEnd) {
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(CHANNEL_CORPUS)) {
    SCOPED_TRACE(entry.path().filename().string());
    ++entries;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string sent{std::istreambuf_iterator<char>(file), {}};
    Link link;
    sendRaw(link, sent);
    auto& in = *link.receiver;
    for (;;) {
      auto next = in.next();
      if (!next) {
        // A failure the child reported is an end as well.
        EXPECT_TRUE(in.decoderFailure()) << next.error().message();
        break;
      }
      if (next->data.empty()) break;
    }
  }
  EXPECT_GE(entries, 3U);
}

}  // namespace
