// What the compressor child may tell us of itself, and our reading of it:
// the child is not trusted, so every field of its frame is checked, and a
// failure is worded by us from its numbers.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "encoder_frames.h"

namespace {

using helper::FrameHead;

struct Told {
  const char* name;
  FrameHead head;
  std::string want;  // "end <taken> <written>", "none", or the failure after "write failed: "
};

class EncoderFrames : public ::testing::TestWithParam<Told> {};

TEST_P(EncoderFrames, AreCheckedFieldByField) {
  const Told& t = GetParam();
  const std::string name = "/srv/back\n.img.zst";
  std::string got = "none";
  if (helper::isEncodeFailure(t.head)) {
    got = helper::encodeFailure(t.head, name).message();
  } else if (const auto end = helper::encodedEnd(t.head)) {
    got = "end " + std::to_string(end->taken) + " " + std::to_string(end->written);
  }
  std::string want = t.want;
  if (!want.starts_with("end ") && want != "none") want = "write failed: " + want;
  for (size_t at; (at = want.find("%n")) != std::string::npos;) want.replace(at, 2, "/srv/back\\n.img.zst");
  EXPECT_EQ(got, want);
}

constexpr uint32_t kEnd = helper::kEncodedFrame;
constexpr uint32_t kFailed = helper::kEncodeFailed;

INSTANTIATE_TEST_SUITE_P(
    Crafted, EncoderFrames,
    ::testing::Values(
        Told{"End", {kEnd, 0, 4096, 512, 0}, "end 4096 512"},
        Told{"EmptyEnd", {kEnd, 0, 0, 0, 0}, "end 0 0"},
        Told{"WriteFailed", {kFailed, 0, helper::kEncodeWriteError, ENOSPC, 0},
             "write %n: no space left on device"},
        Told{"ReadFailed", {kFailed, 0, helper::kEncodeReadError, EIO, 0},
             "%n: the compressor could not read its input: input/output error"},
        Told{"EncoderFailed", {kFailed, 0, helper::kEncoderError, 0, 0}, "%n: the compressor failed"},
        // What our child never sends.
        Told{"EndWithPayload", {kEnd, 4, 4096, 512, 0}, "none"},
        Told{"EndWithThirdField", {kEnd, 0, 4096, 512, 7}, "none"},
        Told{"EndTookLessThanNothing", {kEnd, 0, -1, 512, 0}, "none"},
        Told{"EndWroteLessThanNothing", {kEnd, 0, 4096, -1, 0}, "none"},
        Told{"OtherType", {3, 0, 0, 0, 0}, "none"},
        Told{"FailureWithPayload", {kFailed, 8, helper::kEncoderError, 0, 0}, "none"},
        Told{"UnknownFailure", {kFailed, 0, 9, 0, 0},
             "%n: the compressor sent a failure it does not have"},
        Told{"WriteFailedWithoutErrno", {kFailed, 0, helper::kEncodeWriteError, 0, 0},
             "%n: the compressor sent a failure it does not have"},
        Told{"ReadFailedWithNoSuchErrno", {kFailed, 0, helper::kEncodeReadError, 1 << 20, 0},
             "%n: the compressor sent a failure it does not have"},
        Told{"EncoderFailedWithErrno", {kFailed, 0, helper::kEncoderError, EIO, 0},
             "%n: the compressor sent a failure it does not have"},
        Told{"FailureWithThirdField", {kFailed, 0, helper::kEncoderError, 0, 1},
             "%n: the compressor sent a failure it does not have"}),
    [](const ::testing::TestParamInfo<Told>& info) { return info.param.name; });

}  // namespace
