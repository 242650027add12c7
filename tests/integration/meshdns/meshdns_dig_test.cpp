// The responder against dig, a resolver client we did not write: dig's own query layout (EDNS
// option, cookie, IDNA conversion of its input) must get the answers a user expects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "meshdns/dns.h"

namespace korvane::meshdns {
namespace {

using ::testing::HasSubstr;

bool haveDig() { return std::system("dig -v >/dev/null 2>&1") == 0; }

// Runs dig against the responder; the arguments are fixed texts of this test, never input.
std::string dig(const std::string& addr, const std::string& args) {
  const auto colon = addr.rfind(':');
  const std::string cmd = "dig @" + addr.substr(0, colon) + " -p " + addr.substr(colon + 1) +
                          " +tries=1 +time=5 " + args + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return "popen failed";
  std::string out;
  std::array<char, 512> buf;
  while (std::fgets(buf.data(), buf.size(), pipe.get()) != nullptr) out += buf.data();
  return out;
}

class DigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveDig()) GTEST_SKIP() << "dig is not installed (package dnsutils); skipping";
    server = Server::New();
    server->Set({{"laptop", "100.64.0.7"}, {"Bücher", "100.64.0.9"}, {"v6", "fd7a::1"}});
    auto a = server->listenOn({});
    ASSERT_TRUE(a.has_value()) << a.error().message();
    addr = *a;
  }
  std::unique_ptr<Server> server;
  std::string addr;
};

TEST_F(DigTest, AddressAnswers) {
  struct Case {
    std::string args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"laptop.tsaly A +noall +answer", "laptop.tsaly.\t\t30\tIN\tA\t100.64.0.7"},
      {"LAPTOP.Tsaly A +noall +answer", "LAPTOP.Tsaly.\t\t30\tIN\tA\t100.64.0.7"},
      {"laptop.tsaly A +noedns +noall +answer", "laptop.tsaly.\t\t30\tIN\tA\t100.64.0.7"},
      {"laptop.tsaly A +nocookie +short", "100.64.0.7"},
      // dig turns the UTF-8 name into its xn-- form before asking.
      {"bücher.tsaly A +short", "100.64.0.9"},
      {"xn--bcher-kva.tsaly A +short", "100.64.0.9"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(dig(addr, c.args), HasSubstr(c.want)) << c.args;
  }
}

TEST_F(DigTest, NameErrors) {
  const std::vector<std::string> cases = {
      "laptop.tsaly AAAA", "nobody.tsaly A", "tsaly A", "example.com A", "v6.tsaly A",
      "laptop.tsaly MX",
  };
  for (const auto& args : cases) {
    const std::string out = dig(addr, args);
    EXPECT_THAT(out, HasSubstr("status: NXDOMAIN")) << args << "\n" << out;
    EXPECT_THAT(out, HasSubstr("ANSWER: 0")) << args;
  }
}

}  // namespace
}  // namespace korvane::meshdns
