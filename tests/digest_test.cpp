// SHA-256 as publishers print it, hashed beside the copy, and the verdict
// a checked command gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "digest.h"
#include "support.h"

namespace {

using testing_support::pattern;

const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string sha256(const std::string& bytes) {
  helper::Sha256 h;
  h.update(bytes);
  return helper::hex(h.finish());
}

TEST(Digest, KnownDigestsInLowercase) {
  EXPECT_EQ(sha256(""), kEmpty);
  EXPECT_EQ(sha256("abc"), kAbc);
}

TEST(Digest, ParsesSixtyFourHexDigitsInEitherCase) {
  std::string upper = kAbc;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(helper::parseDigest(upper));
  EXPECT_EQ(helper::hex(*helper::parseDigest(upper)), kAbc);
  for (const std::string& bad : {kAbc.substr(1), kAbc + "0", "g" + kAbc.substr(1),
                                 kAbc.substr(0, 63) + " ", std::string()}) {
    EXPECT_FALSE(helper::parseDigest(bad)) << bad;
  }
}

// Chunks queued one after another, each left alone until the next wait,
// hash to what one pass over the whole gives.
TEST(Digest, HasherGivesTheDigestOfAllThatWasAdded) {
  const std::string data = pattern(5 * testing_support::kMiB + 123, 4);
  helper::Sha256 queued;
  {
    helper::Hasher hasher;
    for (size_t at = 0; at < data.size(); at += testing_support::kMiB) {
      hasher.wait();
      hasher.add(queued, std::span(data).subspan(at, std::min(testing_support::kMiB, data.size() - at)));
    }
    hasher.wait();
  }
  EXPECT_EQ(helper::hex(queued.finish()), sha256(data));
}

// An unchecked burn makes a Hasher it never gives work: that costs no
// thread. The first work starts one, and the hashing is the same.
TEST(Digest, HasherStartsItsThreadWithTheFirstWork) {
  const size_t before = testing_support::threadsOfThisProcess();
  helper::Hasher hasher;
  hasher.wait();
  EXPECT_EQ(testing_support::threadsOfThisProcess(), before);
  helper::Sha256 queued;
  hasher.add(queued, std::span<const char>("abc", 3));
  EXPECT_EQ(testing_support::threadsOfThisProcess(), before + 1);
  hasher.wait();
  EXPECT_EQ(helper::hex(queued.finish()), kAbc);
}

TEST(Digest, VerdictNamesWhatWasCompared) {
  const helper::Digest abc = *helper::parseDigest(kAbc);
  const helper::Digest empty = *helper::parseDigest(kEmpty);
  auto verdict = [&](const helper::ImageDigests& d) {
    auto r = helper::checkDigest(d, abc, "/srv/x\n.img");
    return r ? std::string("success") : r.error().message();
  };
  EXPECT_EQ(verdict({abc, false, std::nullopt}), "success");
  EXPECT_EQ(verdict({empty, true, abc}), "success");
  EXPECT_EQ(verdict({abc, true, empty}), "success");
  EXPECT_EQ(verdict({empty, false, std::nullopt}),
            "wrong image: /srv/x\\n.img: SHA-256 is " + kEmpty + ", not " + kAbc);
  EXPECT_EQ(verdict({empty, true, empty}),
            "wrong image: /srv/x\\n.img: SHA-256 is " + kEmpty + ", decoded " + kEmpty + ", not " + kAbc);
  EXPECT_EQ(verdict({empty, true, std::nullopt}),
            "wrong image: /srv/x\\n.img: decoded SHA-256 is " + kEmpty + ", not " + kAbc);
}

}  // namespace
