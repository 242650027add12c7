#include "platform/net.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace korvane::platform {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

TEST(NetTest, LoopbackInterfaceIsListedWithItsAddress) {
  auto list = listInterfaces();
  ASSERT_TRUE(list) << list.error().message();
  // Points into *list, so the list must stay unchanged while lo is used.
  const NetInterface* lo = nullptr;
  for (const NetInterface& nif : *list) {
    EXPECT_FALSE(nif.name.empty());
    EXPECT_GT(nif.index, 0) << nif.name;
    for (const InterfaceAddress& a : nif.addresses) {
      // Only IPv6 text contains a colon, which gives a check of the flag independent of the
      // listing code.
      EXPECT_EQ(a.ipv6, a.ip.find(':') != std::string::npos) << nif.name << " " << a.ip;
      EXPECT_EQ(a.ip.find('%'), std::string::npos) << "no zone in " << a.ip;
      EXPECT_GE(a.prefixLength, 0);
      EXPECT_LE(a.prefixLength, a.ipv6 ? 128 : 32);
      if (a.ip == "127.0.0.1") lo = &nif;
    }
  }
  ASSERT_NE(lo, nullptr) << "no interface has 127.0.0.1";
  EXPECT_TRUE(lo->loopback);
  EXPECT_TRUE(lo->up);
  EXPECT_FALSE(lo->pointToPoint);
  // Cannot come back as end(): lo was set only because one of its addresses matched.
  auto v4 = std::find_if(lo->addresses.begin(), lo->addresses.end(),
                         [](const InterfaceAddress& a) { return a.ip == "127.0.0.1"; });
  EXPECT_EQ(v4->prefixLength, 8);
  EXPECT_FALSE(v4->ipv6);
}

TEST(NetTest, LookupGivesIPv4First) {
  auto local = lookupHost("localhost");
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_THAT(*local, Contains("127.0.0.1"));
  EXPECT_EQ((*local)[0].find(':'), std::string::npos) << "IPv4 comes first: " << (*local)[0];

  auto literal = lookupHost("127.0.0.1");
  ASSERT_TRUE(literal) << literal.error().message();
  EXPECT_EQ(*literal, std::vector<std::string>{"127.0.0.1"});
}

// The explicit length 18 is 9 for "localhost", 1 for the NUL and 8 for ".invalid"; without it the
// string would end at the NUL.
TEST(NetTest, FailedLookupSaysNoSuchHost) {
  // A NUL must not cut the name short to "localhost", which would resolve.
  for (const std::string& host : {std::string("no-such-host.invalid"), std::string(),
                                  std::string("localhost\0.invalid", 18)}) {
    auto got = lookupHost(host);
    ASSERT_FALSE(got) << host;
    EXPECT_THAT(got.error().message(), HasSubstr("no such host")) << host;
    EXPECT_THAT(got.error().message(), HasSubstr("lookup " + host)) << host;
  }
}

}  // namespace
}  // namespace korvane::platform
