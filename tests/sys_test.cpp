// Error texts and the file layer's calls, on real descriptors.
#include "sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "support.h"

namespace {

using helper::describeErrno;

struct ErrnoText {
  int err;
  const char* text;
};

class Describe : public ::testing::TestWithParam<ErrnoText> {};

TEST_P(Describe, LowersFirstLetterUnlessAcronym) {
  EXPECT_EQ(describeErrno(GetParam().err), GetParam().text);
}

// The C library's texts begin with a capital, as in "No such file or directory", which is to be
// lowered. "RFS specific error" must keep its own, since "rFS" would be wrong. Numbers without a
// text, 4242 and -3, are to show as plain "errno" and the number.
INSTANTIATE_TEST_SUITE_P(
    Errno, Describe,
    ::testing::Values(ErrnoText{ENOENT, "no such file or directory"},
                      ErrnoText{EACCES, "permission denied"},
                      ErrnoText{EBUSY, "device or resource busy"},
                      ErrnoText{ENOSPC, "no space left on device"},
                      ErrnoText{EIO, "input/output error"},
                      ErrnoText{EROFS, "read-only file system"},
                      ErrnoText{EISDIR, "is a directory"},
                      ErrnoText{EDOTDOT, "RFS specific error"},
                      ErrnoText{4242, "errno 4242"}, ErrnoText{-3, "errno -3"}));

TEST(FileError, PutsOperationPathAndReasonInOrder) {
  EXPECT_EQ(helper::fileError("open", "/dev/sdb 1:x", ENOENT).message(),
            "open /dev/sdb 1:x: no such file or directory");
  // Each wrap goes in front, so the outermost context is read first.
  EXPECT_EQ(helper::Error("inner").wrap("outer").wrap("top").message(), "top: outer: inner");
}

TEST(File, OpensCloseOnExec) {
  auto f = helper::File::open("/dev/null", O_RDONLY);
  ASSERT_TRUE(f);
  // The flag is asked of the kernel, though the call to open does not name O_CLOEXEC.
  EXPECT_EQ(::fcntl(f->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(File, SyncOfPipeCountsAsFlushed) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  auto f = helper::File::adopt(helper::Fd(ends[1], helper::realSyscalls()), "pipe");
  // fsync on a pipe fails with EINVAL, as there is nothing to flush; sync() must not report that
  // as an error.
  EXPECT_TRUE(f.sync());
}

}  // namespace
