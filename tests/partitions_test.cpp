// What the partition table's reader may answer, and our reading of it: the
// child is not trusted, so every field of its one frame is checked.
#include <gtest/gtest.h>

#include <string>

#include "partitions.h"

namespace {

using helper::FrameHead;

struct Answer {
  const char* name;
  FrameHead head;
  std::string told;  // the end, or the reason after "failed to read partitions: /dev/x: "
};

const std::string kMalformed = "partition table reader sent a malformed answer";

class Answers : public ::testing::TestWithParam<Answer> {};

TEST_P(Answers, AreCheckedFieldByField) {
  const Answer& a = GetParam();
  auto end = helper::partitionsEndFrom(a.head, "/dev/x\n");
  const std::string got = end ? std::to_string(*end) : end.error().message();
  const std::string want = a.told.front() >= '0' && a.told.front() <= '9'
                               ? a.told
                               : "failed to read partitions: /dev/x\\n: " + a.told;
  EXPECT_EQ(got, want);
}

constexpr uint32_t kAnswer = helper::kPartitionsAnswer;

INSTANTIATE_TEST_SUITE_P(
    Crafted, Answers,
    ::testing::Values(
        Answer{"Found", {kAnswer, 0, 0, 9437696, 0}, "9437696"},
        Answer{"NoTable", {kAnswer, 0, 1, 0, 0}, "no partition table"},
        Answer{"NoPartitions", {kAnswer, 0, 2, 0, 0}, "no partitions"},
        Answer{"CannotProbe", {kAnswer, 0, 3, 0, 0}, "cannot probe"},
        // What our child never sends.
        Answer{"OtherType", {kAnswer + 1, 0, 0, 512, 0}, kMalformed},
        Answer{"Payload", {kAnswer, 8, 0, 512, 0}, kMalformed},
        Answer{"ThirdField", {kAnswer, 0, 0, 512, 1}, kMalformed},
        Answer{"UnknownAnswer", {kAnswer, 0, 4, 0, 0}, kMalformed},
        Answer{"NegativeAnswer", {kAnswer, 0, -1, 0, 0}, kMalformed},
        Answer{"ZeroEnd", {kAnswer, 0, 0, 0, 0}, kMalformed},
        Answer{"NegativeEnd", {kAnswer, 0, 0, -512, 0}, kMalformed},
        Answer{"EndInsideASector", {kAnswer, 0, 0, 9437697, 0}, kMalformed},
        Answer{"EndBesideARefusal", {kAnswer, 0, 1, 512, 0}, kMalformed}),
    [](const ::testing::TestParamInfo<Answer>& info) { return info.param.name; });

}  // namespace
