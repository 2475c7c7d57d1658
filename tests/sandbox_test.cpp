// The sandboxed children, each kind tried through the one way they start:
// what each may still do, that anything else ends it, what it holds, and a
// child that cannot give up its rights.
#include "sandboxed_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using helper::ChildKind;
using namespace testing_support;

// Runs `then` as a child's work, after it has shown what it may: a decoder
// copies 4 bytes of its input to its pipe, a map parser writes "data", an
// encoder writes it to its file (its input) and its pipe.
struct Work final : helper::ChildWork {
  int in = -1;
  bool writes = false;
  std::function<void()> then;
  [[noreturn]] void run(int out) override {
    std::array<char, 4> buf{'d', 'a', 't', 'a'};
    if (writes && ::write(in, buf.data(), buf.size()) != 4) ::_exit(4);
    if (!writes && in >= 0 && ::pread(in, buf.data(), buf.size(), 0) != 4) ::_exit(4);
    if (::write(out, buf.data(), buf.size()) != 4) ::_exit(4);
    then();
    helper::endChild(helper::kChildDone);
  }
};

struct Ended {
  std::string output;  // what came through the pipe
  std::string how;     // reap()'s message
};

class Sandbox : public ::testing::Test {
 protected:
  // Starts a child of `kind` that runs `then`, a decoder with a file of
  // "data" as its input, and waits for it to end.
  Ended runChild(ChildKind kind, const std::function<void()>& then,
                 const helper::Caller& as = helper::unprivilegedIdentity({})) {
    writeFile(dir / "in", "data");
    const int in = kind == ChildKind::Decoder   ? ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC)
                   : kind == ChildKind::Encoder ? ::open((dir / "in").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)
                                                : -1;
    Work work;
    work.in = in;
    work.writes = kind == ChildKind::Encoder;
    work.then = then;
    auto child = helper::SandboxedChild::start(kind, as, in, work, "in");
    if (in >= 0) ::close(in);
    if (!child) return {"", child.error().message()};
    std::array<char, 16> buf{};
    auto n = child->output().readFull(buf);
    return {std::string(buf.data(), n ? *n : 0), message(child->reap())};
  }
  TempDir dir;
};

std::string name(ChildKind kind) {
  return kind == ChildKind::Decoder   ? "decompressor"
         : kind == ChildKind::Encoder ? "compressor"
                                      : "block map parser";
}

TEST_F(Sandbox, EncoderWritesItsFileAndItsPipeAndRunsThreads) {
  const Ended e = runChild(ChildKind::Encoder, [] { std::thread([] {}).join(); });
  EXPECT_EQ(e.output, "data");
  EXPECT_EQ(e.how, "success");
  EXPECT_EQ(readFile(dir / "in"), "data");
}

TEST_F(Sandbox, DecoderReadsItsInputWritesItsPipeAndRunsThreads) {
  const Ended e = runChild(ChildKind::Decoder, [] { std::thread([] {}).join(); });
  EXPECT_EQ(e.output, "data");
  EXPECT_EQ(e.how, "success");
}

TEST_F(Sandbox, MapParserWritesItsPipeAndTakesMemory) {
  // What malloc does for expat and our strings: the heap's end moved, and
  // blocks too large for it mapped apart, grown where they are (realloc,
  // mremap) and given back.
  const Ended e = runChild(ChildKind::MapParser, [] {
    std::vector<std::string> small(1000, std::string(100, 'x'));
    void* block = std::malloc(size_t{1} << 20);
    block = std::realloc(block, size_t{16} << 20);
    if (block == nullptr) ::_exit(6);
    std::free(block);
  });
  EXPECT_EQ(e.output, "data");
  EXPECT_EQ(e.how, "success");
}

// Root's ids cannot be given up to root: the child does nothing of its work
// and says so by how it ends, in its kind's name.
TEST_F(Sandbox, ChildThatCannotGiveUpItsRightsDoesNothing) {
  for (ChildKind kind : {ChildKind::Decoder, ChildKind::MapParser, ChildKind::Encoder}) {
    const Ended e = runChild(kind, [] {}, helper::Caller{0, 0, {}});
    EXPECT_EQ(e.output, "");
    EXPECT_EQ(e.how, name(kind) + " could not give up its rights");
  }
}

// A map parser holds nothing but its pipe, even when handed its file: what
// it parses is a copy in its memory. Looked at while it waits on its full
// pipe.
TEST_F(Sandbox, MapParserHoldsOnlyItsPipe) {
  writeFile(dir / "map", "<bmap/>");
  const int file = ::open((dir / "map").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  struct Flood final : helper::ChildWork {
    [[noreturn]] void run(int out) override {
      const std::string frame = helper::encodeFrame(1, 0, 0, 0, std::string(4000, 'x'));
      for (;;) helper::sendFrames(out, frame);
    }
  } work;
  auto child = helper::SandboxedChild::start(ChildKind::MapParser, helper::unprivilegedIdentity({}),
                                             file, work, "map");
  ::close(file);
  ASSERT_TRUE(child) << child.error().message();
  const std::string fds = "/proc/" + std::to_string(child->pid()) + "/fd";
  std::vector<std::string> held;
  ASSERT_TRUE(eventually([&] {
    held.clear();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
      held.push_back(std::filesystem::read_symlink(e.path(), ec).string());
    }
    return procStatus(child->pid(), "Seccomp") == "2" && held.size() == 1;
  })) << ::testing::PrintToString(held);
  EXPECT_TRUE(held[0].starts_with("pipe:")) << held[0];
  child->killAndReap();
}

struct Escape {
  std::string name;
  ChildKind kind;
  std::function<void()> attempt;  // runs inside the sandbox
};

class SandboxEscape : public Sandbox, public ::testing::WithParamInterface<Escape> {};

TEST_P(SandboxEscape, AnythingElseEndsIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer build logs forbidden calls instead of ending the process";
#endif
  const Escape& e = GetParam();
  const Ended ended = runChild(e.kind, e.attempt);
  EXPECT_EQ(ended.output, "data");
  EXPECT_EQ(ended.how, name(e.kind) + " killed by signal " + std::to_string(SIGSYS));
}

const auto kOpenAFile = [] { (void)::open("/etc/hostname", O_RDONLY); };
const auto kReadAnotherDescriptor = [] {
  std::array<char, 1> c{};
  if (::read(0, c.data(), 1) < 0) ::_exit(5);
};
const auto kStartAProgram = [] {
  char* const argv[] = {nullptr};
  (void)::execve("/bin/true", argv, argv);
};
const auto kForkAProcess = [] { (void)::fork(); };
const auto kMapExecutableMemory = [] {
  (void)::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
};

INSTANTIATE_TEST_SUITE_P(
    Calls, SandboxEscape,
    ::testing::Values(
        Escape{"DecoderOpensAFile", ChildKind::Decoder, kOpenAFile},
        Escape{"DecoderReadsAnotherDescriptor", ChildKind::Decoder, kReadAnotherDescriptor},
        Escape{"DecoderMakesASocket", ChildKind::Decoder,
               [] { (void)::socket(AF_UNIX, SOCK_STREAM, 0); }},
        Escape{"DecoderStartsAProgram", ChildKind::Decoder, kStartAProgram},
        Escape{"DecoderForksAProcess", ChildKind::Decoder, kForkAProcess},
        Escape{"DecoderMapsExecutableMemory", ChildKind::Decoder, kMapExecutableMemory},
        // The map parser, tighter: no input, no threads.
        Escape{"MapParserOpensAFile", ChildKind::MapParser, kOpenAFile},
        Escape{"MapParserStartsAThread", ChildKind::MapParser, [] { std::thread([] {}).join(); }},
        Escape{"MapParserReadsADescriptor", ChildKind::MapParser, kReadAnotherDescriptor},
        Escape{"MapParserStartsAProgram", ChildKind::MapParser, kStartAProgram},
        Escape{"MapParserForksAProcess", ChildKind::MapParser, kForkAProcess},
        Escape{"MapParserMapsExecutableMemory", ChildKind::MapParser, kMapExecutableMemory},
        // The encoder writes its file and never reads it: what it holds of
        // the caller's is theirs to overwrite, not to read.
        Escape{"EncoderReadsItsFile",
               ChildKind::Encoder,
               [] {
                 std::array<char, 1> c{};
                 for (int fd = 3; fd < 16; ++fd) {
                   if (::pread(fd, c.data(), 1, 0) < 0) continue;
                 }
               }},
        Escape{"EncoderOpensAFile", ChildKind::Encoder, kOpenAFile},
        Escape{"EncoderReadsAnotherDescriptor", ChildKind::Encoder, kReadAnotherDescriptor},
        Escape{"EncoderStartsAProgram", ChildKind::Encoder, kStartAProgram},
        Escape{"EncoderForksAProcess", ChildKind::Encoder, kForkAProcess},
        Escape{"EncoderMapsExecutableMemory", ChildKind::Encoder, kMapExecutableMemory}),
    [](const auto& info) { return info.param.name; });

}  // namespace
