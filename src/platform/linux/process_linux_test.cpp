#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/test_temp_dir.h"

namespace korvane::platform {
namespace {

using ::testing::HasSubstr;

TEST(LinuxProcessTest, OutputAndErrorsArriveInOneStreamInOrder) {
  auto got = runProcess({"sh", "-c", "echo out; echo err >&2; echo out2; exit 3"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->output, "out\nerr\nout2\n");
  EXPECT_EQ(got->exitCode, 3);
}

TEST(LinuxProcessTest, ArgumentsReachTheProgramVerbatim) {
  // Nothing here may be seen by a shell: no splitting, expansion, globbing or chaining.
  auto got = runProcess({"printf", "%s|", "a b", "$HOME", "; echo hacked", "*", "", "'q\""});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->output, "a b|$HOME|; echo hacked|*||'q\"|");
  EXPECT_EQ(got->exitCode, 0);
}

TEST(LinuxProcessTest, LargeOutputIsReadWhileTheChildWrites) {
  // Far more than a pipe holds: a reader that waits for the exit first would deadlock here.
  auto got = runProcess({"sh", "-c", "head -c 3000000 /dev/zero; echo; echo done >&2"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->output.size(), 3000000u + 1 + 5);
  EXPECT_TRUE(got->output.ends_with("\ndone\n"));
}

TEST(LinuxProcessTest, ChildGetsNoInputAndDefaultSignals) {
  // cat would wait forever on an inherited terminal or pipe.
  auto cat = runProcess({"cat"});
  ASSERT_TRUE(cat) << cat.error().message();
  EXPECT_EQ(cat->output, "");
  EXPECT_EQ(cat->exitCode, 0);

  // A SIGPIPE ignored here must not be ignored by the child ("SigIgn" bit 13 clear).
  auto old = std::signal(SIGPIPE, SIG_IGN);
  auto status = runProcess({"sh", "-c", "grep SigIgn /proc/self/status"});
  std::signal(SIGPIPE, old);
  ASSERT_TRUE(status) << status.error().message();
  const auto hex = status->output.substr(status->output.find_first_of("0123456789abcdef"));
  EXPECT_EQ(std::stoull(hex, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << status->output;
}

TEST(LinuxProcessTest, KilledChildHasNoExitCode) {
  auto got = runProcess({"sh", "-c", "echo before; kill -9 $$"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->exitCode, -1);
  EXPECT_EQ(got->output, "before\n");
}

TEST(LinuxProcessTest, ProgramsThatCannotStartAreErrors) {
  auto missing = runProcess({"korvane-no-such-program-here"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec: \"korvane-no-such-program-here\": executable file not found in $PATH");

  testing::TempDir dir;
  const std::string notExecutable = dir.file("script.sh");
  ASSERT_TRUE(writeFile(notExecutable, "#!/bin/sh\necho hi\n", 0644));
  auto denied = runProcess({notExecutable});
  ASSERT_FALSE(denied);
  EXPECT_THAT(denied.error().message(), HasSubstr("permission denied"));
  EXPECT_THAT(denied.error().message(), HasSubstr(notExecutable));

  auto absent = runProcess({dir.file("absent")});
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().message(), HasSubstr("no such file or directory"));
}

TEST(LinuxProcessTest, SearchPathTakesAbsoluteFoldersOnly) {
  testing::TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("korvane-test-tool"), "#!/bin/sh\necho tool ran \"$@\"\n", 0755));
  const auto oldPath = getEnv("PATH");
  const std::string relative =
      std::filesystem::relative(dir.path(), std::filesystem::current_path()).string();

  setEnv("PATH", "/nonexistent:" + dir.str());
  auto found = runProcess({"korvane-test-tool", "x"});
  // A program found in the current folder must not stand in for a system tool.
  setEnv("PATH", relative);
  auto viaRelative = runProcess({"korvane-test-tool"});
  setEnv("PATH", oldPath);

  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->output, "tool ran x\n");
  ASSERT_FALSE(viaRelative) << "ran from the relative PATH entry " << relative;
  EXPECT_THAT(viaRelative.error().message(), HasSubstr("executable file not found"));
}

}  // namespace
}  // namespace korvane::platform
