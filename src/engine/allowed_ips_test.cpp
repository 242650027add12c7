/*
 * Checks the prefix table in two ways: a small hand-made table with known answers, and random
 * tables compared with a plain scan over a list. Values start at 1 because lookup returns Value{},
 * 0 for int, when nothing matches.
 */
#include "engine/allowed_ips.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace korvane::engine {
namespace {

IpAddress ip(const char* s) { return *parseIp(s); }
Prefix prefix(const char* s) { return *parsePrefix(s); }

TEST(AllowedIps, LongestPrefixWinsAndReinsertMoves) {
  AllowedIps<int> t;
  t.insert(prefix("0.0.0.0/0"), 1);
  t.insert(prefix("10.0.0.0/8"), 2);
  t.insert(prefix("10.1.2.0/24"), 3);
  t.insert(prefix("10.1.2.3/32"), 4);
  t.insert(prefix("fd00::/8"), 5);
  t.insert(prefix("fd00:1::/64"), 6);
  EXPECT_EQ(t.lookup(ip("10.1.2.3")), 4);
  EXPECT_EQ(t.lookup(ip("10.1.2.4")), 3);
  EXPECT_EQ(t.lookup(ip("10.9.9.9")), 2);
  EXPECT_EQ(t.lookup(ip("192.0.2.1")), 1);
  EXPECT_EQ(t.lookup(ip("fd00:1::7")), 6);
  EXPECT_EQ(t.lookup(ip("fd12::1")), 5);
  // The families are kept apart, so the IPv4 /0 does not catch this address and the result is 0.
  EXPECT_EQ(t.lookup(ip("2001:db8::1")), 0);
  t.insert(prefix("10.1.2.99/24"), 7);  // same prefix (host bits cleared) moves to 7
  EXPECT_EQ(t.lookup(ip("10.1.2.4")), 7);
  EXPECT_TRUE(t.prefixesOf(3).empty());
  t.removeValue(7);
  // With the /24 gone, the /8 inserted earlier answers again.
  EXPECT_EQ(t.lookup(ip("10.1.2.4")), 2);
  ASSERT_EQ(t.prefixesOf(6).size(), 1u);
  EXPECT_EQ(formatPrefix(t.prefixesOf(6)[0]), "fd00:1::/64");
}

// Random prefixes against a slow linear reference.
TEST(AllowedIps, MatchesLinearReference) {
  // A fixed seed makes a failure repeatable.
  std::mt19937 rng(12345);
  for (int family : {4, 6}) {
    AllowedIps<int> t;
    struct Entry {
      Prefix p;
      int v;
    };
    std::vector<Entry> ref;
    int bits = family == 4 ? 32 : 128;
    auto randomIp = [&] {
      IpAddress a;
      a.family = std::uint8_t(family);
      // About three bytes in four take a fixed value, 10 for the first two and 1 after, so
      // addresses often share long prefixes and lookups find matches.
      for (std::size_t i = 0; i < a.size(); ++i) a.bytes[i] = std::uint8_t(rng() % 4 == 0 ? rng() : (i < 2 ? 10 : 1));
      return a;
    };
    for (int i = 0; i < 400; ++i) {
      int len = int(rng() % (bits + 1));
      Prefix p{maskAddress(randomIp(), len), len};
      int v = int(rng() % 20) + 1;
      t.insert(p, v);
      // Mirrors insert(), where a prefix has one holder and the newest wins.
      std::erase_if(ref, [&](const Entry& e) { return e.p == p; });
      ref.push_back({p, v});
      if (i % 50 == 49) {
        int gone = int(rng() % 20) + 1;
        t.removeValue(gone);
        std::erase_if(ref, [&](const Entry& e) { return e.v == gone; });
      }
    }
    for (int i = 0; i < 5000; ++i) {
      IpAddress a = randomIp();
      // Starting at -1 lets a /0 prefix, length 0, count as a match.
      int best = -1, want = 0;
      for (const auto& e : ref)
        if (e.p.length > best && maskAddress(a, e.p.length) == e.p.address) best = e.p.length, want = e.v;
      ASSERT_EQ(t.lookup(a), want) << formatIp(a);
    }
  }
}

}  // namespace
}  // namespace korvane::engine
