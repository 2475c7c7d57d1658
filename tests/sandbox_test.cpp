// The sandbox a decompressor enters, tried in a forked child of the test: what
// it may still do, and that anything else ends it.
#include "sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <functional>
#include <thread>

#include "support.h"

namespace {

using namespace testing_support;

struct Escape {
  std::string name;
  std::function<void()> attempt;  // runs inside the sandbox
};

class Sandbox : public ::testing::Test {
 protected:
  // Forks a child that enters the sandbox with `in` and a pipe's write end,
  // copies 4 bytes from `in` to the pipe, then runs `then`; returns how the
  // child ended, and what came through the pipe in `got`.
  int runChild(const std::function<void()>& then, std::string& got) {
    writeFile(dir / "in", "data");
    int in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    std::array<int, 2> pipe{};
    EXPECT_EQ(::pipe2(pipe.data(), O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (!helper::enterSandbox(in, pipe[1], helper::unprivilegedIdentity({}))) ::_exit(3);
      std::array<char, 4> buf{};
      if (::pread(in, buf.data(), buf.size(), 0) != 4 || ::write(pipe[1], buf.data(), 4) != 4) {
        ::_exit(4);
      }
      then();
      ::_exit(0);
    }
    ::close(pipe[1]);
    ::close(in);
    std::array<char, 16> buf{};
    ssize_t n = ::read(pipe[0], buf.data(), buf.size());
    got.assign(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
  TempDir dir;
};

TEST_F(Sandbox, ReadsItsInputWritesItsPipeAndRunsThreads) {
  std::string got;
  int status = runChild([] { std::thread([] {}).join(); }, got);
  EXPECT_EQ(got, "data");
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

class SandboxEscape : public Sandbox, public ::testing::WithParamInterface<Escape> {};

TEST_P(SandboxEscape, AnythingElseEndsIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer build logs forbidden calls instead of ending the process";
#endif
  std::string got;
  int status = runChild(GetParam().attempt, got);
  EXPECT_EQ(got, "data");
  ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGSYS);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SandboxEscape,
    ::testing::Values(
        Escape{"OpenAFile", [] { (void)::open("/etc/hostname", O_RDONLY); }},
        Escape{"ReadAnotherDescriptor", [] {
                 std::array<char, 1> c{};
                 if (::read(0, c.data(), 1) < 0) ::_exit(5);
               }},
        Escape{"MakeASocket", [] { (void)::socket(AF_UNIX, SOCK_STREAM, 0); }},
        Escape{"StartAProgram", [] {
                 char* const argv[] = {nullptr};
                 (void)::execve("/bin/true", argv, argv);
               }},
        Escape{"ForkAProcess", [] { (void)::fork(); }},
        Escape{"MapExecutableMemory", [] {
                 (void)::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                              -1, 0);
               }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
