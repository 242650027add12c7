#include "engine/rate_limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::engine {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, BurstThenSteadyRatePerAddress) {
  RateLimiter r;
  Time t{std::chrono::seconds(1000)};
  IpAddress a = *parseIp("192.0.2.1"), b = *parseIp("2001:db8::1");
  for (int i = 0; i < RateLimiter::kBurst; ++i) EXPECT_TRUE(r.allow(a, t)) << i;
  EXPECT_FALSE(r.allow(a, t));
  EXPECT_TRUE(r.allow(b, t));  // another address has its own bucket
  EXPECT_FALSE(r.allow(a, t + 49ms));
  EXPECT_TRUE(r.allow(a, t + 50ms));  // one token every 1/20 s
  EXPECT_FALSE(r.allow(a, t + 60ms));
  // Quiet addresses are forgotten and start with a full burst again.
  EXPECT_TRUE(r.allow(a, t + 5s));
  EXPECT_EQ(r.tracked(), 1u);
}

// Addresses within one IPv6 /64 belong to one host and share its bucket.
TEST(RateLimiter, Ipv6SourcesGroupedBySlash64) {
  RateLimiter r;
  Time t{std::chrono::seconds(1000)};
  for (int i = 0; i < RateLimiter::kBurst; ++i)
    EXPECT_TRUE(r.allow(*parseIp("2001:db8:0:1::" + std::to_string(i + 1)), t)) << i;
  EXPECT_FALSE(r.allow(*parseIp("2001:db8:0:1:ffff::9"), t));
  EXPECT_TRUE(r.allow(*parseIp("2001:db8:0:2::1"), t));
}

}  // namespace
}  // namespace korvane::engine
