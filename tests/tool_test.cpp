// Running tools: the search path, what a tool is given, and what comes back.
#include "tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>

#include "cancel.h"
#include "support.h"

namespace {

using namespace testing_support;
using helper::runTool;

// The helper's cancel handlers, in the test process for one scope only.
class CaughtCancels {
 public:
  CaughtCancels() {
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], nullptr, &old_[i]);
    helper::catchCancelSignals();
  }
  ~CaughtCancels() {
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
    helper::clearCancelSignal();
  }
  CaughtCancels(const CaughtCancels&) = delete;
  CaughtCancels& operator=(const CaughtCancels&) = delete;

 private:
  static constexpr std::array kSignals{SIGTERM, SIGINT, SIGHUP};
  std::array<struct sigaction, 3> old_{};
};

// Runs with a directory of stand-in tools as the whole search path.
class Tool : public ::testing::Test {
 protected:
  TempDir bin;
  ScopedPath path{bin.path() + ":/usr/bin:/bin"};
};

// A tool `t` with the script `body`, run with `args`: how it ended and what
// it wrote.
struct RunCase {
  std::string name;
  std::string body;
  std::vector<std::string> args;
  std::string status;
  std::string output;
  friend void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }
};

class Runs : public Tool, public ::testing::WithParamInterface<RunCase> {};

TEST_P(Runs, StatusAndOutput) {
  writeScript(bin.path(), "t", GetParam().body);
  auto r = runTool("t", GetParam().args);
  EXPECT_EQ(message(r.status), GetParam().status);
  EXPECT_EQ(r.output, GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(
    Tool, Runs,
    ::testing::Values(
        RunCase{"PassesArgumentsVerbatimWithoutShell", R"(for a; do printf '[%s]' "$a"; done)",
                {"-I", "a b", "$HOME", "*", ""}, "success", "[-I][a b][$HOME][*][]"},
        RunCase{"CapturesBothStreamsInOrderWritten",
                "echo out1; echo err1 >&2; echo out2; echo err2 >&2; exit 3", {},
                "exited with status 3", "out1\nerr1\nout2\nerr2\n"},
        RunCase{"KilledBySignalFails", "echo dying; kill -9 $$", {}, "killed by signal 9",
                "dying\n"},
        RunCase{"StandardInputIsAtEndAtOnce", "cat; echo done", {}, "success", "done\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Tool, LargeOutputOnBothStreamsDoesNotDeadlock) {
  writeScript(bin.path(), "flood",
              "head -c 1500000 /dev/zero | tr '\\0' o\n"
              "head -c 1500000 /dev/zero | tr '\\0' e >&2\n"
              "exit 1");
  auto r = runTool("flood", {});
  EXPECT_EQ(message(r.status), "exited with status 1");
  EXPECT_TRUE(r.output == std::string(1500000, 'o') + std::string(1500000, 'e'));
}

TEST_F(Tool, ThatCannotStartFailsWithoutOutput) {
  writeScript(bin.path(), "broken", "");
  writeFile(bin / "broken", "#!/nonexistent/interpreter\n", 0755);
  auto r = runTool("broken", {});
  EXPECT_EQ(message(r.status), "spawn " + bin / "broken" + ": no such file or directory");
  EXPECT_EQ(r.output, "");
}

TEST_F(Tool, MissingFromSearchPathFails) {
  auto r = runTool("no-such-tool-here", {});
  EXPECT_EQ(message(r.status), "no-such-tool-here: not found in the search path");
}

TEST_F(Tool, SeesOnlyStandardDescriptorsAndDefaultSignals) {
  // A descriptor leaked by whoever started us, and a signal state we set for
  // ourselves: neither may reach the tool.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  auto* oldPipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigprocmask(SIG_BLOCK, &block, nullptr);
  ASSERT_EQ(::symlink(FD_PROBE_BIN, (bin / "inspect").c_str()), 0);
  auto r = runTool("inspect", {});
  sigprocmask(SIG_UNBLOCK, &block, nullptr);
  ::signal(SIGPIPE, oldPipe);
  ::close(leaked);
  EXPECT_EQ(message(r.status), "success");
  EXPECT_EQ(r.output, "0 1 2 \nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(Tool, EndsWhenToolEndsThoughBackgroundChildHoldsOutput) {
  // The background sleep keeps the output pipe open long after the tool has
  // gone; waiting for the pipe's end would wait 30 s for the sleep.
  writeScript(bin.path(), "leaver", "sleep 30 & echo $! > " + bin / "child" + "; echo done");
  auto start = std::chrono::steady_clock::now();
  auto r = runTool("leaver", {});
  auto took = std::chrono::steady_clock::now() - start;
  ::kill(std::stoi(readFile(bin / "child")), SIGKILL);
  EXPECT_EQ(message(r.status), "success");
  EXPECT_EQ(r.output, "done\n");
  EXPECT_LT(took, std::chrono::seconds(10)) << "the runner waited for the background child";
}

TEST_F(Tool, StartsNothingAfterCancelSignal) {
  writeScript(bin.path(), "t", "touch " + bin / "ran");
  helper::ToolRun r;
  {
    CaughtCancels cancels;
    ::raise(SIGTERM);
    r = runTool("t", {});
  }
  EXPECT_EQ(message(r.status), "not started: terminated");
  EXPECT_FALSE(exists(bin / "ran"));
}

TEST(SearchPath, UnsetFallsBackToRootsDirectories) {
  // The C library's default search path has no sbin, where mkfs.vfat lives.
  std::optional<std::string> old;
  if (const char* p = std::getenv("PATH")) old = p;
  ::unsetenv("PATH");
  auto found = helper::findProgram("mkfs.vfat");
  if (old) ::setenv("PATH", old->c_str(), 1);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(*found == "/usr/sbin/mkfs.vfat" || *found == "/sbin/mkfs.vfat") << *found;
}

// Which search path finds what, with a tool `t` in the working directory
// and in `bin`.
struct SearchCase {
  std::string name;
  std::string path;  // "BIN" stands for the stand-in directory
  std::string status;
  friend void PrintTo(const SearchCase& c, std::ostream* os) { *os << "PATH=" << c.path; }
};

class Search : public ::testing::TestWithParam<SearchCase> {};

TEST_P(Search, RefusesToolsFoundThroughRelativeEntries) {
  TempDir cwd, bin;
  writeScript(cwd.path(), "t", "touch " + cwd / "ran");
  ASSERT_EQ(::mkdir((cwd / "sub").c_str(), 0755), 0);
  writeScript(cwd / "sub", "t", "touch " + cwd / "ran");
  writeScript(bin.path(), "t", "echo from bin");
  std::string p = GetParam().path;
  if (auto at = p.find("BIN"); at != std::string::npos) p.replace(at, 3, bin.path());
  helper::ToolRun r;
  {
    ScopedCwd inside(cwd.path());
    ScopedPath scoped(p);
    r = runTool("t", {});
  }
  EXPECT_EQ(message(r.status), GetParam().status);
  EXPECT_FALSE(exists(cwd / "ran")) << "a tool in the working directory ran";
}

INSTANTIATE_TEST_SUITE_P(
    Path, Search,
    ::testing::Values(
        SearchCase{"AbsoluteFirst", "BIN::.", "success"},
        SearchCase{"EmptyEntryFirst", ":BIN",
                   "t: found through the relative search path entry \"\"; refusing to run it"},
        SearchCase{"EmptyTrailingEntry", "/nonexistent:",
                   "t: found through the relative search path entry \"\"; refusing to run it"},
        SearchCase{"DotEntry", ".:BIN",
                   "t: found through the relative search path entry \".\"; refusing to run it"},
        SearchCase{"RelativeDirEntry", "sub:BIN",
                   "t: found through the relative search path entry \"sub\"; refusing to run it"},
        SearchCase{"DirectoryIsNoMatch", "/:BIN", "success"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
