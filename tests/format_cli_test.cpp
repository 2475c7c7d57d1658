// Format through the real binary, where the helper's own life and death
// matter: what becomes of a running tool, and of output nobody reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "support.h"

namespace {

using namespace testing_support;

// The device is a plain file under /dev/shm; umount and mkfs.vfat are stand-ins.
class FormatRun : public ::testing::Test {
 protected:
  void SetUp() override { writeFile(device, ""); }
  // The helper's run, sent `sig` once the stand-in mkfs.vfat has noted its
  // start.
  Proc formatSignalling(int sig) {
    return runHelper({"format", device},
                     {.path = path, .onStart = [&](pid_t helper) {
                        ASSERT_TRUE(eventually([&] { return exists(tools.started()); }));
                        ::kill(helper, sig);
                      }});
  }

  TempDir dir{"/dev/shm"};
  StandInTools tools;
  std::string path = tools.searchPath();
  std::string device = dir / "device";
};

TEST_F(FormatRun, CancelReachesToolAndIsWaitedFor) {
  // The stand-in takes a while to wind down, so that a helper that did not
  // wait for it would exit before "ended" is written.
  std::string got = tools / "got";
  tools.set("mkfs.vfat",
            "trap 'echo TERM >> " + got + "; kill $child; sleep 0.3; echo ended >> " + got +
                "; exit 0' TERM\n"
                "sleep 10 & child=$!\n" +
                tools.noteStart() + "wait $child");
  Proc p = formatSignalling(SIGTERM);
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err, "format cancelled: terminated\n");
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(exists(got) ? readFile(got) : "(no signal)", "TERM\nended\n");
}

TEST_F(FormatRun, ToolDiesWithKilledHelper) {
  tools.set("mkfs.vfat", tools.noteStart() + "exec sleep 30");
  Proc p = formatSignalling(SIGKILL);
  ASSERT_EQ(p.status, 128 + SIGKILL);
  pid_t tool = std::stoi(readFile(tools.started()));
  bool died = eventually([&] { return !isRunning(tool); });
  ::kill(tool, SIGKILL);
  EXPECT_TRUE(died) << "mkfs.vfat outlived the helper";
}

// The helper's output watch ticks with SIGALRM, whose default action ends a
// process: a tool that runs through several ticks must see none of them,
// and start with SIGALRM neither blocked, ignored nor pending.
TEST_F(FormatRun, ToolSeesNothingOfTheOutputWatch) {
  tools.set("mkfs.vfat",
            "sleep 0.7 && grep -E '^(Sig|Shd)(Pnd|Blk|Ign)' /proc/self/status; exit 1");
  Proc p = runHelper({"format", device}, {.path = path});
  EXPECT_EQ(p.status, 1);
  ASSERT_TRUE(p.err.starts_with("mkfs.vfat failed: SigPnd:")) << p.err;
  const unsigned long long alarm = 1ULL << (SIGALRM - 1);
  for (const char* set : {"SigPnd:\t", "ShdPnd:\t", "SigBlk:\t", "SigIgn:\t"}) {
    size_t at = p.err.find(set);
    ASSERT_NE(at, std::string::npos) << set << " missing from " << p.err;
    EXPECT_EQ(std::stoull(p.err.substr(at + 8, 16), nullptr, 16) & alarm, 0U) << p.err;
  }
}

TEST_F(FormatRun, UnreadUmountOutputIsNotKept) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory makes resident size meaningless";
#endif
  tools.set("umount", "head -c 100000000 /dev/zero && touch " + tools / "printed" + "; exit 32");
  Proc baseline = runHelper({});
  Proc p = runHelper({"format", device}, {.path = path});
  ASSERT_EQ(p.status, 0) << p.err;
  ASSERT_TRUE(exists(tools / "printed"));
  EXPECT_LE(p.maxRssKiB - baseline.maxRssKiB, 2048)
      << "baseline " << baseline.maxRssKiB << " KiB, format " << p.maxRssKiB << " KiB";
}

}  // namespace
