/*
 * Runs address texts through parseIp and, where they parse, hands the 16 bytes to to4, checking
 * both whether the text is accepted and whether it stands for IPv4.
 */
#include "meshdns/ip_text.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::meshdns {
namespace {

TEST(IpTextTest, ParsesAndFindsIpv4) {
  struct Case {
    std::string text;
    bool valid;
    std::optional<Ipv4> v4;
  };
  const Case cases[] = {
      {"100.64.0.7", true, Ipv4{100, 64, 0, 7}},
      {"0.0.0.0", true, Ipv4{0, 0, 0, 0}},
      {"255.255.255.255", true, Ipv4{255, 255, 255, 255}},
      {"::ffff:100.64.0.7", true, Ipv4{100, 64, 0, 7}},
      {"::FFFF:6440:7", true, Ipv4{100, 64, 0, 7}},
      {"0:0:0:0:0:ffff:100.64.0.7", true, Ipv4{100, 64, 0, 7}},
      {"::100.64.0.7", true, std::nullopt},
      {"::", true, std::nullopt},
      {"::1", true, std::nullopt},
      {"fd7a:115c:a1e0::1", true, std::nullopt},
      {"1:2:3:4:5:6:7:8", true, std::nullopt},
      {"1::8", true, std::nullopt},
      {"1:2:3:4:5:6:7::", true, std::nullopt},
      {"fe80::1:2.3.4.5", true, std::nullopt},
      {"", false, std::nullopt},
      {"100.64.0", false, std::nullopt},
      {"100.64.0.7.1", false, std::nullopt},
      {"100.64.0.256", false, std::nullopt},
      {"100.64.00.7", false, std::nullopt},
      {"100.64.0.07", false, std::nullopt},
      {"100.64..7", false, std::nullopt},
      {"100.64.0.7 ", false, std::nullopt},
      {" 100.64.0.7", false, std::nullopt},
      {"100.64.0.7/32", false, std::nullopt},
      {"+1.2.3.4", false, std::nullopt},
      {"1:2:3:4:5:6:7:8:9", false, std::nullopt},
      {"1:2:3:4:5:6:7:8::", false, std::nullopt},
      {"1::2::3", false, std::nullopt},
      {":::", false, std::nullopt},
      {"1:", false, std::nullopt},
      {":1", false, std::nullopt},
      {"12345::", false, std::nullopt},
      {"g::1", false, std::nullopt},
      {"fe80::1%eth0", false, std::nullopt},
      {"::ffff:1.2.3", false, std::nullopt},
      {"1.2.3.4::", false, std::nullopt},
      {"1:2:3:4:5:6:7:1.2.3.4", false, std::nullopt},
      {"[::1]", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto ip = parseIp(c.text);
    ASSERT_EQ(ip.has_value(), c.valid) << "text: '" << c.text << "'";
    if (ip) {
      EXPECT_EQ(to4(*ip), c.v4) << "text: '" << c.text << "'";
    }
  }
  // The table checks no IPv6 bytes, so these two compare them in full: groups are stored high byte
  // first, and "::" is filled with zeros, here four groups in the middle and one at the end.
  const Ipv6 v6 = *parseIp("fd7a:115c:a1e0::1");
  EXPECT_EQ(v6, (Ipv6{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(*parseIp("1:2:3:4:5:6:7::"), (Ipv6{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}));
}

}  // namespace
}  // namespace korvane::meshdns
