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
  auto s = t.snapshot();
  EXPECT_EQ(s.lookup(ip("10.1.2.3")), 4);
  EXPECT_EQ(s.lookup(ip("10.1.2.4")), 3);
  EXPECT_EQ(s.lookup(ip("10.9.9.9")), 2);
  EXPECT_EQ(s.lookup(ip("192.0.2.1")), 1);
  EXPECT_EQ(s.lookup(ip("fd00:1::7")), 6);
  EXPECT_EQ(s.lookup(ip("fd12::1")), 5);
  EXPECT_EQ(s.lookup(ip("2001:db8::1")), 0);
  EXPECT_EQ(s.find(ip("2001:db8::1")), nullptr);
  // The same prefix (host bits cleared) moves to 7 and says whom it came from.
  EXPECT_EQ(t.insert(prefix("10.1.2.99/24"), 7), std::optional<int>(3));
  EXPECT_EQ(*t.find(ip("10.1.2.4")), 7);
  EXPECT_EQ(t.remove(prefix("10.1.2.0/24")), std::optional<int>(7));
  EXPECT_EQ(t.remove(prefix("10.1.2.0/24")), std::nullopt);
  EXPECT_EQ(t.remove(prefix("10.1.0.0/16")), std::nullopt);  // never there
  EXPECT_EQ(*t.find(ip("10.1.2.4")), 2);
  // The snapshot taken before is untouched by all of it.
  EXPECT_EQ(s.lookup(ip("10.1.2.4")), 3);
}

struct Entry {
  Prefix p;
  int v;
};

// The slow and obvious answer: the longest prefix that contains the address.
int referenceLookup(const std::vector<Entry>& ref, const IpAddress& a) {
  int best = -1, want = 0;
  for (const auto& e : ref)
    if (e.p.address.family == a.family && e.p.length > best && maskAddress(a, e.p.length) == e.p.address)
      best = e.p.length, want = e.v;
  return want;
}

// Thousands of random inserts, removes and lookups in both families against the slow
// reference, with snapshots checked again after the table has moved on. Addresses are drawn
// near each other so that prefixes nest, share paths and part at every depth.
TEST(AllowedIps, MatchesReferenceModel) {
  std::mt19937 rng(12345);
  AllowedIps<int> t;
  std::vector<Entry> ref;
  auto randomIp = [&](int family) {
    IpAddress a;
    a.family = std::uint8_t(family);
    for (std::size_t i = 0; i < a.size(); ++i)
      a.bytes[i] = std::uint8_t(rng() % 4 == 0 ? rng() : (i < 2 ? 10 : 1 + rng() % 2));
    return a;
  };
  auto randomPrefix = [&](int family) {
    int bits = family == 4 ? 32 : 128;
    // Lengths cluster at host routes and at byte edges, as real tables do.
    int len = rng() % 3 == 0 ? bits : int(rng() % (bits + 1));
    return Prefix{maskAddress(randomIp(family), len), len};
  };
  struct Saved {
    AllowedIps<int>::Snapshot snap;
    std::vector<Entry> ref;
  };
  std::vector<Saved> saved;
  for (int step = 0; step < 6000; ++step) {
    int family = rng() % 2 ? 4 : 6;
    int op = int(rng() % 10);
    if (op < 6) {
      Prefix p = randomPrefix(family);
      int v = int(rng() % 50) + 1;
      std::optional<int> before;
      for (const auto& e : ref)
        if (e.p == p) before = e.v;
      ASSERT_EQ(t.insert(p, v), before) << formatPrefix(p);
      std::erase_if(ref, [&](const Entry& e) { return e.p == p; });
      ref.push_back({p, v});
    } else if (op < 9 && !ref.empty()) {
      // Mostly a prefix that is there, sometimes one that is not.
      Prefix p = rng() % 4 ? ref[rng() % ref.size()].p : randomPrefix(family);
      std::optional<int> before;
      for (const auto& e : ref)
        if (e.p == p) before = e.v;
      ASSERT_EQ(t.remove(p), before) << formatPrefix(p);
      std::erase_if(ref, [&](const Entry& e) { return e.p == p; });
    }
    for (int i = 0; i < 3; ++i) {
      IpAddress a = randomIp(rng() % 2 ? 4 : 6);
      const int* got = t.find(a);
      ASSERT_EQ(got ? *got : 0, referenceLookup(ref, a)) << formatIp(a) << " at step " << step;
    }
    if (step % 1000 == 500) saved.push_back({t.snapshot(), ref});
  }
  ASSERT_FALSE(saved.empty());
  for (const auto& s : saved) {
    for (int i = 0; i < 2000; ++i) {
      IpAddress a = randomIp(rng() % 2 ? 4 : 6);
      ASSERT_EQ(s.snap.lookup(a), referenceLookup(s.ref, a)) << formatIp(a);
    }
  }
  // Emptied, the table answers nothing for any address.
  for (const auto& e : ref) ASSERT_TRUE(t.remove(e.p));
  for (int i = 0; i < 500; ++i) ASSERT_EQ(t.find(randomIp(rng() % 2 ? 4 : 6)), nullptr);
}

TEST(AllowedIps, DefaultRoutesAndHostRoutesOfBothFamilies) {
  AllowedIps<int> t;
  t.insert(prefix("0.0.0.0/0"), 1);
  t.insert(prefix("::/0"), 2);
  t.insert(prefix("255.255.255.255/32"), 3);
  t.insert(prefix("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"), 4);
  auto s = t.snapshot();
  EXPECT_EQ(s.lookup(ip("255.255.255.255")), 3);
  EXPECT_EQ(s.lookup(ip("255.255.255.254")), 1);
  EXPECT_EQ(s.lookup(ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")), 4);
  EXPECT_EQ(s.lookup(ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe")), 2);
  // An IPv4 default route says nothing about IPv6 and the other way round.
  t.remove(prefix("::/0"));
  EXPECT_EQ(t.snapshot().lookup(ip("2001:db8::1")), 0);
  EXPECT_EQ(t.snapshot().lookup(ip("192.0.2.1")), 1);
}

}  // namespace
}  // namespace korvane::engine
