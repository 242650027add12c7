#include "platform/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "platform/fs.h"

namespace korvane::platform {
namespace {

TEST(SystemTest, EnvironmentSetReadAndRemove) {
  const std::string name = "KORVANE_PLATFORM_TEST_VAR";
  setEnv(name, std::nullopt);
  EXPECT_EQ(getEnv(name), std::nullopt);
  EXPECT_EQ(envOrEmpty(name), "");

  setEnv(name, "value with spaces é");
  EXPECT_EQ(getEnv(name), "value with spaces é");
  EXPECT_EQ(envOrEmpty(name), "value with spaces é");

  setEnv(name, "");
  ASSERT_TRUE(getEnv(name).has_value()) << "an empty value is still set";
  EXPECT_EQ(*getEnv(name), "");

  setEnv(name, std::nullopt);
  EXPECT_EQ(getEnv(name), std::nullopt);
}

TEST(SystemTest, HostNameAndHomeFolder) {
  auto host = hostName();
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_FALSE(host->empty());

  auto home = homeDir();
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_TRUE(isDirectory(*home)) << *home;
}

TEST(SystemTest, RandomBytesFillTheWholeBuffer) {
  // Large enough that a source handing out short reads must be asked again.
  std::vector<std::uint8_t> a(1 << 20), b(1 << 20);
  ASSERT_TRUE(randomBytes(a));
  ASSERT_TRUE(randomBytes(b));
  EXPECT_NE(a, b);
  // A buffer left partly unfilled would show it at its tail: almost every byte value turns up
  // in 4096 random bytes, but not in zeros or a repeated short block.
  std::array<int, 256> seen{};
  for (std::size_t i = a.size() - 4096; i < a.size(); ++i) seen[a[i]]++;
  EXPECT_GT(std::count_if(seen.begin(), seen.end(), [](int n) { return n > 0; }), 200);

  std::vector<std::uint8_t> none;
  EXPECT_TRUE(randomBytes(none));
}

}  // namespace
}  // namespace korvane::platform
