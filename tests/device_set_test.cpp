// Several devices found for one command: none named twice, whatever path
// leads to it. Loop devices and their partitions are the CLI test's
// (fan_out_test.cpp); here files, which need no root.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_set.h"
#include "support.h"

using namespace testing_support;

namespace {

struct SetCase {
  const char* name;
  std::vector<std::string> paths;  // in the test's directory
  std::string expected;            // "found <n>", or the error with "DIR" for the directory
};

class FindTargets : public ::testing::TestWithParam<SetCase> {};

TEST_P(FindTargets, RefusesOneDeviceNamedTwice) {
  TempDir dir;
  writeFile(dir / "a", "a");
  writeFile(dir / "b", "b");
  ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::link((dir / "a").c_str(), (dir / "hard").c_str()), 0);
  std::vector<std::string> paths;
  for (const std::string& p : GetParam().paths) paths.push_back(dir / p);
  auto found = helper::findTargets(paths, helper::LockMode::Exclusive);
  std::string expected = GetParam().expected;
  for (size_t at; (at = expected.find("DIR")) != std::string::npos;) expected.replace(at, 3, dir.path());
  EXPECT_EQ(found ? "found " + std::to_string(found->size()) : found.error().message(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, FindTargets,
    ::testing::Values(
        SetCase{"Distinct", {"a", "b"}, "found 2"},
        SetCase{"Symlink", {"a", "b", "link"},
                "failed to open device: DIR/a and DIR/link are the same device"},
        SetCase{"HardLink", {"hard", "b", "a"},
                "failed to open device: DIR/hard and DIR/a are the same device"},
        // One that is not there is findTarget's to tell, in its turn.
        SetCase{"Missing", {"a", "none", "link"},
                "failed to open device: DIR/a and DIR/link are the same device"},
        SetCase{"MissingAlone", {"a", "none"},
                "failed to open device: open DIR/none: no such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
