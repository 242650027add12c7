/*
 * Checks the set text built from an InterfaceConfig and the values read back from get text,
 * comparing whole strings because the order and the absence of lines matter as much as their
 * content. Configurations go through buildUAPI for a fresh engine, or through engineSettings twice
 * and then diffUAPI for a running one. Expected texts are spelled out by hand, so a change in the
 * written format shows up here first. No engine or tunnel is started, and host names that should
 * resolve are answered by a fixed resolver. Tests share no state.
 */
#include "wg/uapi.h"

#include <gtest/gtest.h>

#include <functional>

#include "wg/test_peers.h"

namespace korvane::wg {
namespace {

using namespace testing;

// Stands in for the system resolver so results don't depend on the network. The first host answers
// with IPv4 before IPv6, as ResolveFunc promises; the second has IPv6 only, to reach the fallback.
// Other names give an error, which callers turn into an empty endpoint rather than a failure.
ResolveFunc fakeResolver() {
  return [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "exit.example.test") return std::vector<std::string>{"192.0.2.5", "2001:db8::5"};
    if (host == "v6.example.test") return std::vector<std::string>{"2001:db8::6"};
    return err("lookup " + host + ": no such host");
  };
}

TEST(UapiTest, SetTextForPeersSubnetsAndExit) {
  InterfaceConfig c;
  c.PrivateKey = std::string("  ") + kKey1 + "\n";
  // Port 0 means no choice was made; the text below then carries 51820.
  c.ListenPort = 0;
  // The second endpoint of dev-2 must not appear, since the engine is given one. The blank key of
  // dev-4 and the blank address of dev-5 each leave a peer out without an error, while an empty ID
  // does not.
  c.Peers = {
      peer("dev-2", "laptop", kKey2, "100.64.0.2", {"  198.51.100.7:51820 ", "10.0.0.1:1"}),
      peer("dev-3", "exit", kKey3, "100.64.0.3", {"exit.example.test:41641"}),
      peer("dev-4", "no key", "  ", "100.64.0.4", {}),
      peer("dev-5", "no address", kKey2, " ", {}),
      peer("", "no id", kKey2, "100.64.0.6", {}),
  };
  // The blank entry is dropped and the others keep their order after the peer's own /32.
  c.PeerCIDRs["dev-3"] = {"10.3.0.0/24", " ", "192.168.50.0/24"};
  c.ExitPeer = "dev-3";
  auto text = buildUAPI(c, fakeResolver());
  ASSERT_TRUE(text) << text.error().message();
  // Key 2 has two sections, because the text follows the configuration and does not merge repeated
  // keys; merging is left to heldPeers. The last section has no endpoint line at all, rather than
  // an empty one.
  EXPECT_EQ(*text, std::string("private_key=") + kHex1 +
                       "\n"
                       "listen_port=51820\n"
                       "replace_peers=true\n"
                       "public_key=" + kHex2 +
                       "\n"
                       "replace_allowed_ips=true\n"
                       "allowed_ip=100.64.0.2/32\n"
                       "endpoint=198.51.100.7:51820\n"
                       "persistent_keepalive_interval=25\n"
                       "public_key=" + kHex3 +
                       "\n"
                       "replace_allowed_ips=true\n"
                       "allowed_ip=100.64.0.3/32\n"
                       "allowed_ip=10.3.0.0/24\n"
                       "allowed_ip=192.168.50.0/24\n"
                       "allowed_ip=0.0.0.0/0\n"
                       "endpoint=192.0.2.5:41641\n"
                       "persistent_keepalive_interval=25\n"
                       "public_key=" + kHex2 +
                       "\n"
                       "replace_allowed_ips=true\n"
                       "allowed_ip=100.64.0.6/32\n"
                       "persistent_keepalive_interval=25\n");
  // PeerCIDRs and ExitPeer still name dev-3 here, but without a matching peer they write nothing.
  // replace_peers=true stays even with no peers, so an engine given this text drops those it held.
  c.ListenPort = 41000;
  c.Peers.clear();
  EXPECT_EQ(*buildUAPI(c), std::string("private_key=") + kHex1 + "\nlisten_port=41000\nreplace_peers=true\n");
}

// One bad peer key refuses the whole configuration, even though the laptop before it is valid; a
// caller never gets a text with a peer silently missing because of a malformed key.
TEST(UapiTest, BadKeysFailTheWholeText) {
  InterfaceConfig c;
  c.PrivateKey = kKey1;
  c.Peers = {peer("dev-2", "laptop", kKey2, "100.64.0.2", {}), peer("dev-9", "tablet", kShortKey, "100.64.0.9", {})};
  auto text = buildUAPI(c);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "peer tablet public key: key must be 32 bytes, got 31");
  // The wrapped error keeps the decoder-level one as its cause, so a caller can reach it without
  // cutting the prefix off the message.
  ASSERT_NE(text.error().cause(), nullptr);
  EXPECT_EQ(text.error().cause()->message(), "key must be 32 bytes, got 31");

  c.Peers.clear();
  c.PrivateKey = "not base64!";
  auto priv = buildUAPI(c);
  ASSERT_FALSE(priv);
  // Only the prefix is compared, as the rest is the decoder's own wording.
  EXPECT_TRUE(priv.error().message().starts_with("private key: ")) << priv.error().message();

  auto hex = keyToHex(std::string("\t") + kKey2 + " ");
  ASSERT_TRUE(hex);
  EXPECT_EQ(*hex, kHex2);
  EXPECT_FALSE(keyToHex("AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE"));  // padding required
}

// The protocol is one setting per line, so a line break inside a value would start a new setting.
// Addresses and subnets with one fail the build; an endpoint with one is merely left out, as an
// unusable endpoint is elsewhere.
TEST(UapiTest, ControlPlaneTextCannotAddLinesOfItsOwn) {
  InterfaceConfig c;
  c.PrivateKey = kKey1;
  // If this were copied as it stands, its middle line would give the laptop all IPv4 traffic, and
  // the closing x would absorb a /32 appended to the address.
  c.Peers = {peer("dev-2", "laptop", kKey2, "100.64.0.2/32\nallowed_ip=0.0.0.0/0\nx", {})};
  auto text = buildUAPI(c);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "peer laptop address: line break in value");

  // The build still succeeds: a peer with no endpoint is valid, so the bad one costs only its own
  // line.
  c.Peers = {peer("dev-2", "laptop", kKey2, "100.64.0.2", {"198.51.100.7:1\npublic_key=00"})};
  c.PeerCIDRs["dev-2"] = {"10.0.0.0/8"};
  auto endpoint = buildUAPI(c);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->find("endpoint="), std::string::npos);

  c.PeerCIDRs["dev-2"] = {"10.0.0.0/8\nallowed_ip=0.0.0.0/0"};
  EXPECT_FALSE(buildUAPI(c));
}

TEST(UapiTest, EndpointsAsTheEngineTakesThem) {
  // Pairs of input and expected result. An IPv4-mapped address is reduced to plain IPv4, a port
  // must be a number, and an IPv6 literal without brackets does not split into host and port. An
  // IPv6 answer from the resolver gains the brackets that its port needs.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"198.51.100.7:51820", "198.51.100.7:51820"},
      {"[2001:db8::1]:51820", "[2001:db8::1]:51820"},
      {"[2001:DB8:0:0::1]:51820", "[2001:db8::1]:51820"},
      {"[::ffff:198.51.100.7]:51820", "198.51.100.7:51820"},
      {"exit.example.test:51820", "192.0.2.5:51820"},
      {"v6.example.test:7", "[2001:db8::6]:7"},
      {"nowhere.example.test:51820", ""},
      {"exit.example.test:http", ""},
      {"198.51.100.7", ""},
      {"2001:db8::1:51820", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(endpointForUAPI(in, fakeResolver()), want) << in;
  }
  // firstEndpoint only picks and trims; it does not resolve or canonicalise.
  EXPECT_EQ(firstEndpoint(peer("a", "a", kKey2, "1", {" 1.2.3.4:5 ", "6.7.8.9:1"})), "1.2.3.4:5");
  EXPECT_EQ(firstEndpoint(peer("a", "a", kKey2, "1", {})), "");
}

// A running engine is told only what changed, so every peer left out of the text keeps its
// session and counters.
TEST(UapiTest, DifferenceTouchesOnlyWhatChanged) {
  InterfaceConfig base;
  base.PrivateKey = kKey1;
  base.ListenPort = 41641;
  base.Peers = {peer("dev-2", "laptop", kKey2, "100.64.0.2", {"198.51.100.2:51820"}),
                peer("dev-3", "exit", kKey3, "100.64.0.3", {"exit.example.test:41641"})};
  const std::string k2 = std::string("public_key=") + kHex2 + "\n";
  const std::string k3 = std::string("public_key=") + kHex3 + "\n";
  struct Case {
    const char* name;
    // Edits a copy of the base configuration; `want` is the exact text that should take an engine
    // from the base to that copy.
    std::function<void(InterfaceConfig&)> change;
    std::string want;
  };
  // The empty results matter most: settings are compared after resolution, so a host name and its
  // address are equal, and a lost endpoint cannot be cleared by the protocol. A change in ranges
  // resends the peer's full set, because replace_allowed_ips drops what was there, but repeats
  // neither endpoint nor keepalive.
  const std::vector<Case> cases = {
      {"unchanged", [](InterfaceConfig&) {}, ""},
      {"a peer joins",
       [](InterfaceConfig& c) { c.Peers.push_back(peer("dev-4", "tablet", kKey4, "100.64.0.4", {"198.51.100.4:1"})); },
       std::string("public_key=") + kHex4 +
           "\nreplace_allowed_ips=true\nallowed_ip=100.64.0.4/32\nendpoint=198.51.100.4:1\n"
           "persistent_keepalive_interval=25\n"},
      {"a peer leaves", [](InterfaceConfig& c) { c.Peers.erase(c.Peers.begin() + 1); }, k3 + "remove=true\n"},
      {"the first leaves, the second stays as it was", [](InterfaceConfig& c) { c.Peers.erase(c.Peers.begin()); },
       k2 + "remove=true\n"},
      {"an endpoint moves", [](InterfaceConfig& c) { c.Peers[0].Endpoints = {"198.51.100.9:51820"}; },
       k2 + "endpoint=198.51.100.9:51820\n"},
      {"a host name now written as the address it resolves to",
       [](InterfaceConfig& c) { c.Peers[1].Endpoints = {"192.0.2.5:41641"}; }, ""},
      {"an endpoint no longer known stays in the engine", [](InterfaceConfig& c) { c.Peers[0].Endpoints.clear(); }, ""},
      {"a peer's address changes", [](InterfaceConfig& c) { c.Peers[0].VirtualIP = "100.64.0.22"; },
       k2 + "replace_allowed_ips=true\nallowed_ip=100.64.0.22/32\n"},
      {"a subnet is added", [](InterfaceConfig& c) { c.PeerCIDRs["dev-3"] = {"10.3.0.0/24"}; },
       k3 + "replace_allowed_ips=true\nallowed_ip=100.64.0.3/32\nallowed_ip=10.3.0.0/24\n"},
      {"an exit node is chosen", [](InterfaceConfig& c) { c.ExitPeer = "dev-2"; },
       k2 + "replace_allowed_ips=true\nallowed_ip=100.64.0.2/32\nallowed_ip=0.0.0.0/0\n"},
      {"a peer without a key comes and goes unseen",
       [](InterfaceConfig& c) { c.Peers.push_back(peer("dev-5", "no key", "", "100.64.0.5", {})); }, ""},
      {"the device's key changes", [](InterfaceConfig& c) { c.PrivateKey = kKey4; },
       std::string("private_key=") + kHex4 + "\n"},
      {"the port changes", [](InterfaceConfig& c) { c.ListenPort = 0; }, "listen_port=51820\n"},
  };
  auto before = engineSettings(base, fakeResolver());
  ASSERT_TRUE(before) << before.error().message();
  for (const auto& c : cases) {
    // Each case starts from the base again, so none depends on the one before it.
    InterfaceConfig changed = base;
    c.change(changed);
    auto after = engineSettings(changed, fakeResolver());
    ASSERT_TRUE(after) << c.name << ": " << after.error().message();
    // Without a `keep` function every changed endpoint is written.
    EXPECT_EQ(diffUAPI(*before, *after), c.want) << c.name;
  }
}

// Every registered endpoint the engine can take is a candidate, in the peer's order, each once
// however it is written; the first of them is given to the engine.
TEST(UapiTest, CandidatesAreTheUsableEndpointsInThePeersOrder) {
  struct Case {
    std::vector<std::string> registered;
    std::vector<std::string> candidates;
  } cases[] = {
      {{}, {}},
      {{"nowhere.example.test:1", "bad\nendpoint=192.0.2.66:1", "198.51.100.7"}, {}},
      {{"nowhere.example.test:1", " 198.51.100.7:51820 ", "[::ffff:198.51.100.7]:51820", "exit.example.test:9",
        "[2001:DB8::1]:4", "192.0.2.5:9"},
       {"198.51.100.7:51820", "192.0.2.5:9", "[2001:db8::1]:4"}},
  };
  for (const auto& c : cases) {
    auto p = peerSetting(peer("dev-2", "laptop", kKey2, "100.64.0.2", c.registered), {}, false, fakeResolver());
    // Two checks in one: the call did not fail, and the peer was not left out as nullopt.
    ASSERT_TRUE(p && *p);
    EXPECT_EQ((*p)->candidates, c.candidates) << c.registered.size();
    EXPECT_EQ((*p)->endpoint, c.candidates.empty() ? "" : c.candidates.front());
  }
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back("192.0.2." + std::to_string(i + 1) + ":1");
  auto p = peerSetting(peer("dev-2", "laptop", kKey2, "100.64.0.2", many), {}, false);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->candidates, std::vector<std::string>(many.begin(), many.begin() + kMaxCandidates));
}

// A peer whose endpoint the running engine keeps gets no endpoint line; only peers whose
// endpoint changed are asked about, and the counts say what the difference does.
TEST(UapiTest, DifferenceKeepsEndpointsItIsToldToAndCounts) {
  InterfaceConfig base;
  base.PrivateKey = kKey1;
  base.Peers = {peer("dev-2", "laptop", kKey2, "100.64.0.2", {"198.51.100.2:51820"}),
                peer("dev-3", "desk", kKey3, "100.64.0.3", {"198.51.100.3:51820"}),
                peer("dev-4", "tablet", kKey4, "100.64.0.4", {"198.51.100.4:51820"})};
  InterfaceConfig changed = base;
  // The old endpoint is still registered but now second. The engine is given the first, so this
  // counts as a changed endpoint.
  changed.Peers[0].Endpoints = {"203.0.113.2:51820", "198.51.100.2:51820"};
  changed.Peers[1].Endpoints = {"203.0.113.3:51820"};
  changed.Peers.erase(changed.Peers.begin() + 2);
  // A new peer has no endpoint in the engine to keep, so `keep` must not be asked about it.
  changed.Peers.push_back(peer("dev-5", "phone", kKey1, "100.64.0.5", {}));
  auto before = engineSettings(base), after = engineSettings(changed);
  ASSERT_TRUE(before && after);
  std::vector<std::string> asked;
  DiffCounts counts;
  const std::string text = diffUAPI(*before, *after, [&](const PeerSetting& p) {
    asked.push_back(p.publicKeyHex);
    return p.publicKeyHex == kHex2;
  }, &counts);
  EXPECT_EQ(asked, (std::vector<std::string>{kHex2, kHex3}));
  // The endpoint was the only change to dev-2, so once it is kept not even the public_key line
  // remains.
  EXPECT_EQ(text.find(std::string("public_key=") + kHex2), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("public_key=") + kHex3 + "\nendpoint=203.0.113.3:51820\n"), std::string::npos) << text;
  // dev-2 counts under endpointsKept and not under updated; the one update is dev-3.
  EXPECT_EQ(counts, (DiffCounts{.added = 1, .removed = 1, .updated = 1, .endpointsKept = 1}));
}

TEST(UapiTest, LivePeersAndWhetherTheirEndpointStays) {
  // Lines before the first public_key belong to the device and must not create a peer. The three
  // peers cover a full entry, one with zero times and an unreadable counter, and one with a
  // negative time.
  const std::string get = std::string("private_key=") + kHex1 + "\nlisten_port=41641\n" +
                          "public_key=" + kHex2 + "\nendpoint=[::ffff:198.51.100.7]:4000\nlast_handshake_time_sec=1700000000\n"
                          "last_handshake_time_nsec=500\ntx_bytes=10\nrx_bytes=20\n" +
                          "public_key=" + kHex3 + "\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                          "tx_bytes=x\n" +
                          "public_key=" + kHex4 + "\nendpoint=198.51.100.8:1\nlast_handshake_time_sec=-4\nerrno=0\n";
  const auto live = livePeers(get);
  ASSERT_EQ(live.size(), 3u);
  const Time shook = Time(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(500));
  // The fields are received, then sent, so rx_bytes=20 comes before tx_bytes=10 although the text
  // has them the other way round.
  EXPECT_EQ(live.at(kHex2), (LivePeer{"198.51.100.7:4000", shook, 20, 10}));
  EXPECT_EQ(live.at(kHex3), LivePeer{});
  EXPECT_EQ(live.at(kHex4), (LivePeer{"198.51.100.8:1", kZeroTime, 0, 0}));

  // `since` is added to the handshake time to give the present. The limit is exclusive: 179
  // seconds keeps the endpoint, 180 does not. A negative age, from a clock set back, counts as
  // fresh, and a session without an endpoint has nothing to keep.
  struct Case {
    const char* what;
    LivePeer peer;
    Duration since;
    bool keeps;
  } cases[] = {
      {"a fresh session", live.at(kHex2), std::chrono::seconds(3), true},
      {"just inside the keys' lifetime", live.at(kHex2), kSessionLifetime - std::chrono::seconds(1), true},
      {"past it", live.at(kHex2), kSessionLifetime, false},
      {"a clock stepped back", live.at(kHex2), -std::chrono::seconds(30), true},
      {"never a handshake", live.at(kHex4), std::chrono::seconds(1), false},
      {"no endpoint at all", LivePeer{"", shook, 0, 0}, std::chrono::seconds(1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(keepsEndpoint(c.peer, shook + c.since), c.keeps) << c.what;
}

TEST(UapiTest, DifferenceFromRangesMovedWithinOneText) {
  // Two peers list one subnet: the later one holds it in the engine, as the engine moves a
  // range to the peer that names it last. Whoever loses or regains it is written again,
  // although its own list in the configuration did not change.
  InterfaceConfig c;
  c.PrivateKey = kKey1;
  c.Peers = {peer("dev-2", "laptop", kKey2, "100.64.0.2"), peer("dev-3", "exit", kKey3, "100.64.0.3")};
  c.PeerCIDRs["dev-2"] = {"10.5.0.0/24"};
  auto alone = engineSettings(c);
  c.PeerCIDRs["dev-3"] = {"10.5.0.9/24"};  // the same range to the engine
  auto shared = engineSettings(c);
  ASSERT_TRUE(alone && shared);
  const std::string dev2Alone = std::string("public_key=") + kHex2 +
                                "\nreplace_allowed_ips=true\nallowed_ip=100.64.0.2/32\nallowed_ip=10.5.0.0/24\n";
  const std::string dev2Without = std::string("public_key=") + kHex2 +
                                  "\nreplace_allowed_ips=true\nallowed_ip=100.64.0.2/32\n";
  const std::string dev3With = std::string("public_key=") + kHex3 +
                               "\nreplace_allowed_ips=true\nallowed_ip=100.64.0.3/32\nallowed_ip=10.5.0.9/24\n";
  const std::string dev3Without = std::string("public_key=") + kHex3 +
                                  "\nreplace_allowed_ips=true\nallowed_ip=100.64.0.3/32\n";
  // dev-2 must be rewritten without the subnet, which the engine moves to dev-3. Comparing the two
  // configured lists alone would miss this, as those of dev-2 are equal.
  EXPECT_EQ(diffUAPI(*alone, *shared), dev2Without + dev3With);
  EXPECT_EQ(diffUAPI(*shared, *alone), dev2Alone + dev3Without);
  // The peer that held it leaving gives it back to the other.
  auto afterLeave = *shared;
  afterLeave.peers.pop_back();
  // The removal comes first, then dev-2 gets its full set back, because removing dev-3 does not by
  // itself return the range.
  EXPECT_EQ(diffUAPI(*shared, afterLeave), std::string("public_key=") + kHex3 + "\nremove=true\n" + dev2Alone);

  // A key listed twice: the engine holds what its later section says.
  c.PeerCIDRs.clear();
  c.Peers = {peer("dev-2", "laptop", kKey2, "100.64.0.2", {"198.51.100.2:1"}),
             peer("dev-2b", "laptop again", kKey2, "100.64.0.20")};
  auto twice = engineSettings(c);
  c.Peers = {peer("dev-2", "laptop", kKey2, "100.64.0.20", {"198.51.100.2:1"})};
  auto once = engineSettings(c);
  ASSERT_TRUE(twice && once);
  EXPECT_EQ(diffUAPI(*twice, *once), "");
}

TEST(UapiTest, TrafficSums) {
  EXPECT_EQ(sumTraffic(""), (Traffic{0, 0}));
  // Received is 100 + 5 and sent is 40 + 7. The word abc and a number one above the 64-bit maximum
  // add nothing, and neither stops the values after it from being counted.
  EXPECT_EQ(sumTraffic("private_key=00\npublic_key=01\nrx_bytes=100\ntx_bytes=40\n"
                       "public_key=02\nrx_bytes=5\ntx_bytes=abc\nlast_handshake_time_sec=1\n"
                       "public_key=03\nrx_bytes=18446744073709551616\ntx_bytes=7\nerrno=0\n"),
            (Traffic{105, 47}));
}

}  // namespace
}  // namespace korvane::wg
