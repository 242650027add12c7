#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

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

// A tool that hangs is ended at its limit, with whatever it started, and the failure names it.
TEST(ProcessTest, AChildPastItsLimitIsEndedAndNamed) {
  EXPECT_EQ(processTimeLimit(), std::chrono::seconds(60));
#ifdef _WIN32
  // ping waits a second between its echoes: about a minute in all.
  const std::vector<std::string> argv = {"ping", "-n", "60", "127.0.0.1"};
#else
  // The grandchild keeps the output open: the limit must not wait for it either.
  const std::vector<std::string> argv = {"sh", "-c", "sleep 60 & sleep 60"};
#endif
  const auto start = std::chrono::steady_clock::now();
  auto got = runProcess(argv, std::chrono::milliseconds(500));
  ASSERT_FALSE(got) << "ran to its end: " << got->output;
  EXPECT_THAT(got.error().message(), HasSubstr(argv[0]));
  EXPECT_THAT(got.error().message(), HasSubstr("timeout"));
  // Far below the child's own minute: it was ended, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

#ifdef _WIN32
  auto quick = runProcess({"cmd", "/c", "echo done"}, std::chrono::seconds(30));
#else
  auto quick = runProcess({"sh", "-c", "echo done"}, std::chrono::seconds(30));
#endif
  ASSERT_TRUE(quick) << quick.error().message();
  EXPECT_THAT(quick->output, HasSubstr("done"));
}

}  // namespace
}  // namespace korvane::platform
