#include "wg/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "wg/test_dir.h"
#include "wg/test_peers.h"

namespace korvane::wg {
namespace {

using testing::peer;

constexpr const char* kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
constexpr const char* kPubA = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
constexpr const char* kPubB = "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=";

TEST(Render, MinimalRecordIsThreeLinesAndABlank) {
  InterfaceConfig c;
  c.PrivateKey = kPriv;
  c.Address = "100.64.0.7/32";
  EXPECT_EQ(c.Render(), std::string("[Interface]\nPrivateKey = ") + kPriv +
                            "\nAddress = 100.64.0.7/32\n\n");
}

TEST(Render, ListenPortLineOnlyWhenPositive) {
  struct Case {
    int port;
    bool line;
  } cases[] = {{0, false}, {-1, false}, {1, true}, {51820, true}};
  for (const auto& c : cases) {
    InterfaceConfig cfg;
    cfg.ListenPort = c.port;
    const std::string text = cfg.Render();
    EXPECT_EQ(text.find("ListenPort = " + std::to_string(c.port) + "\n") != std::string::npos,
              c.line)
        << c.port;
    if (!c.line) {
      EXPECT_EQ(text.find("ListenPort"), std::string::npos) << c.port;
    }
  }
}

TEST(Render, FullRecordExactText) {
  InterfaceConfig c;
  c.Name = "ignored-in-file";
  c.PrivateKey = kPriv;
  c.Address = "100.64.0.7/32";
  c.DNS = "100.100.100.100";
  c.ListenPort = 51820;
  c.Peers = {
      peer("dev-a", "laptop", kPubA, "100.64.0.8", {"192.168.1.5:51820", "203.0.113.9:51820"}),
      peer("dev-b", "nas", kPubB, "100.64.0.9", {}),
      peer("dev-c", "phone", "", "100.64.0.10", {"", "10.0.0.3:51820"}),
  };
  // Routing extras have no line in the file.
  c.ExitPeer = "dev-a";
  c.PeerCIDRs = {{"dev-a", {"10.1.0.0/16"}}};
  c.ExtraRoutes = {"10.1.0.0/16", "0.0.0.0/1", "128.0.0.0/1"};
  c.Bypass = {"203.0.113.9"};
  c.ProvideNAT = true;
  const std::string want = std::string("[Interface]\n") +  //
                           "PrivateKey = " + kPriv + "\n" +
                           "Address = 100.64.0.7/32\n"
                           "ListenPort = 51820\n"
                           "DNS = 100.100.100.100\n"
                           "\n"
                           "[Peer]\n"
                           "# laptop (dev-a)\n"
                           "PublicKey = " + kPubA + "\n" +
                           "AllowedIPs = 100.64.0.8/32\n"
                           "Endpoint = 192.168.1.5:51820\n"
                           "PersistentKeepalive = 25\n"
                           "\n"
                           "[Peer]\n"
                           "# nas (dev-b)\n"
                           "PublicKey = " + kPubB + "\n" +
                           "AllowedIPs = 100.64.0.9/32\n"
                           "PersistentKeepalive = 25\n"
                           "\n"
                           "[Peer]\n"
                           "# phone (dev-c)\n"
                           "PublicKey = \n"
                           "AllowedIPs = 100.64.0.10/32\n"
                           "PersistentKeepalive = 25\n"
                           "\n";
  EXPECT_EQ(c.Render(), want);
}

// A peer name is chosen by whoever owns that device. A line break in it must not start lines
// of its own, such as an [Interface] section with a command for wg-quick to run.
TEST(Render, ValuesFromOtherDevicesStayOnTheirLine) {
  InterfaceConfig c;
  c.PrivateKey = kPriv;
  c.Address = "100.64.0.7/32";
  c.Peers = {peer("id\r\n[Interface]", "evil\n[Interface]\nPostUp = touch /tmp/pwned", kPubA,
                  "100.64.0.8\nPostUp = x", {"1.2.3.4:5\nPreUp = y"})};
  const std::string text = c.Render();
  int sections = 0;
  for (const std::string& line : split(text, "\n")) {
    sections += line == "[Interface]" || line == "[Peer]";
    EXPECT_FALSE(line.starts_with("PostUp")) << line;
    EXPECT_FALSE(line.starts_with("PreUp")) << line;
  }
  EXPECT_EQ(sections, 2);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.find("# evil [Interface] PostUp = touch /tmp/pwned (id  [Interface])\n"),
            std::string::npos);
}

TEST(IfaceName, EmptyMeansDefaultNoTrimming) {
  InterfaceConfig c;
  EXPECT_EQ(c.ifaceName(), "korvane0");
  c.Name = " wg7 ";
  EXPECT_EQ(c.ifaceName(), " wg7 ");
}

TEST(WriteQuickConfig, MakesFoldersAndReplacesContent) {
  TestDir dir;
  const std::string path = platform::joinPath(dir.path(), "a/b/korvane0.conf");
  InterfaceConfig c;
  c.PrivateKey = kPriv;
  c.Address = "100.64.0.7/32";
  c.Peers = {peer("dev-a", "laptop", kPubA, "100.64.0.8", {"192.168.1.5:51820"})};
  ASSERT_TRUE(WriteQuickConfig(path, c));
  EXPECT_EQ(platform::readFile(path).value_or("?"), c.Render());

  // A shorter text replaces a longer one whole: nothing of the old peers is left behind.
  c.Peers.clear();
  ASSERT_TRUE(WriteQuickConfig(path, c));
  EXPECT_EQ(platform::readFile(path).value_or("?"), c.Render());
  // The caller's record is a plain value and is not changed by writing it.
  EXPECT_EQ(c.Address, "100.64.0.7/32");
}

TEST(WriteQuickConfig, FolderErrorIsReturnedAndNothingWritten) {
  TestDir dir;
  // A file stands where the folder should be.
  const std::string blocker = platform::joinPath(dir.path(), "blocker");
  ASSERT_TRUE(platform::writeFile(blocker, "x", 0600));
  const std::string path = platform::joinPath(blocker, "korvane0.conf");
  const Status st = WriteQuickConfig(path, InterfaceConfig{});
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().message().empty());
  EXPECT_EQ(platform::readFile(blocker).value_or("?"), "x");
}

// The standard tooling reads the file: wg-quick strips its own keys and keeps what wg needs.
TEST(WriteQuickConfig, WgQuickReadsTheFile) {
  // wg-quick re-runs itself through sudo unless it is root already, which would wait for a
  // password; only run it where it can work without asking.
  auto id = platform::runProcess({"id", "-u"});
  if (!id || id->exitCode != 0) GTEST_SKIP() << "no id command to check for root";
  if (trimSpace(id->output) != "0") GTEST_SKIP() << "wg-quick needs root; running as uid " << id->output;

  TestDir dir;
  const std::string path = platform::joinPath(dir.path(), "state/korvane0.conf");
  InterfaceConfig c;
  c.PrivateKey = kPriv;
  c.Address = "100.64.0.7/32";
  c.ListenPort = 41641;
  c.Peers = {
      peer("dev-a", "laptop", kPubA, "100.64.0.8", {"192.168.1.5:51820"}),
      peer("dev-b", "nas (home)", kPubB, "100.64.0.9", {"[2001:db8::1]:51820"}),
  };
  ASSERT_TRUE(WriteQuickConfig(path, c));

  auto run = platform::runProcess({"wg-quick", "strip", path});
  if (!run) GTEST_SKIP() << "wg-quick is not installed (scripts/setup.sh installs wireguard-tools): "
                         << run.error().message();
  ASSERT_EQ(run->exitCode, 0) << run->output;
  const std::string& out = run->output;
  // A 0600 file in a 0700 folder draws no "world accessible" warning.
  EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
  // wg-quick's own keys are taken out, the rest is what wg setconf reads.
  EXPECT_EQ(out.find("Address"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("PrivateKey = ") + kPriv), std::string::npos) << out;
  EXPECT_NE(out.find("ListenPort = 41641"), std::string::npos) << out;
  std::size_t peers = 0;
  for (const std::string& line : split(out, "\n")) peers += line == "[Peer]";
  EXPECT_EQ(peers, 2u) << out;
  EXPECT_NE(out.find(std::string("PublicKey = ") + kPubA + "\nAllowedIPs = 100.64.0.8/32\n"
                                                           "Endpoint = 192.168.1.5:51820"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(std::string("PublicKey = ") + kPubB + "\nAllowedIPs = 100.64.0.9/32\n"
                                                           "Endpoint = [2001:db8::1]:51820"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace korvane::wg
