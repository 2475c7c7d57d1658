// The main of every test binary. Each test starts from the process state
// the helper itself starts from, whatever ran before it in this process, so
// that a binary passes run whole and in any order, as it does with one
// process per test.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "cancel.h"
#include "sandboxed_child.h"

namespace {

// A cancel is process-wide and remembered for good, as the helper needs it
// to be; in a test binary it would outlive the test that recorded it and
// break off the next one's work at its first step.
class FreshCancelState : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& /*test*/) override {
    helper::clearCancelSignal();
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The helper's code runs here as it runs in the helper, with SIGPIPE
  // ignored: a reader that went away is EPIPE, not the end of the process.
  // What we start gets the default back (support.cpp).
  (void)::signal(SIGPIPE, SIG_IGN);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshCancelState);
  // The children run the build tree's decoder executable, opened at the
  // start as the helper opens the installed one.
  auto program = helper::ChildProgram::open(QUILMORA_DECODER_PATH);
  if (!program) {
    std::fprintf(stderr, "%s\n", program.error().message().c_str());
    return 1;
  }
  helper::ChildProgram::use(std::move(*program));
  return RUN_ALL_TESTS();
}
