#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvane::platform {
namespace {

using ::testing::HasSubstr;

TEST(ProcessTest, ExitCodeIsReportedNotAnError) {
#ifdef _WIN32
  const std::vector<std::string> argv = {"cmd", "/c", "exit 3"};
#else
  const std::vector<std::string> argv = {"sh", "-c", "exit 3"};
#endif
  auto got = runProcess(argv);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->exitCode, 3);
}

TEST(ProcessTest, MissingProgramIsAnError) {
  auto got = runProcess({"korvane-no-such-program-here", "arg"});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("korvane-no-such-program-here"));

  EXPECT_FALSE(runProcess({}));
}

}  // namespace
}  // namespace korvane::platform
