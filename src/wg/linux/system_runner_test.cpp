#include <gtest/gtest.h>

#include "platform/system.h"
#include "wg/command_runner.h"
#include "wg/linux_settings.h"

namespace korvane::wg {
namespace {

// The real runner with no tool to be found: each failure names the program that is missing.
TEST(SystemRunnerTest, MissingProgramsAreNamed) {
  const auto savedPath = platform::getEnv("PATH");
  platform::setEnv("PATH", "/nonexistent-korvane-tools");
  auto nft = systemRunner()->run("nft", {"list", "tables"});
  LinuxSettings settings(systemRunner());
  Status ip = settings.setInterfaceAddress("korvane0", "100.64.0.1/32");
  platform::setEnv("PATH", savedPath);

  ASSERT_FALSE(nft);
  EXPECT_NE(nft.error().message().find("\"nft\""), std::string::npos) << nft.error().message();
  ASSERT_FALSE(ip);
  EXPECT_NE(ip.error().message().find("\"ip\""), std::string::npos) << ip.error().message();

  auto ran = systemRunner()->run("sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exitCode, 3);
  EXPECT_EQ(ran->output, "out\nerr\n");
}

}  // namespace
}  // namespace korvane::wg
