// The driver over the real engine (in memory, loopback UDP): what a re-apply leaves standing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "engine/engine_test_util.h"
#include "platform/test_captured_log.h"
#include "wg/recording_runner.h"
#include "wg/userspace.h"
#include "wg/windows_settings.h"

namespace korvane::wg {
namespace {

using engine::testing::FakeClock;
using engine::testing::Node;
using engine::testing::ipv4Packet;

std::string base64Key(const engine::Key& k) { return base64Encode(k); }

// Each peer section of a get text by its key: every value of each field, in order.
using PeerFields = std::map<std::string, std::vector<std::string>>;
std::map<std::string, PeerFields> peersOf(const std::string& get) {
  std::map<std::string, PeerFields> out;
  PeerFields* cur = nullptr;
  std::size_t pos = 0;
  while (pos < get.size()) {
    auto nl = get.find('\n', pos);
    std::string line = get.substr(pos, nl - pos);
    pos = nl == std::string::npos ? get.size() : nl + 1;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "public_key") cur = &out[v];
    else if (cur) (*cur)[k].push_back(v);
  }
  return out;
}

std::string field(const std::map<std::string, PeerFields>& peers, const engine::Key& key, const std::string& name) {
  auto p = peers.find(engine::keyHex(key));
  if (p == peers.end()) return "<no peer>";
  auto f = p->second.find(name);
  return f == p->second.end() || f->second.empty() ? "" : f->second.front();
}

std::uint16_t freeUdpPort() {
  auto b = engine::openUdpBind(0);
  EXPECT_TRUE(b) << b.error().message();
  std::uint16_t port = (*b)->port();
  (*b)->close();
  return port;
}

types::Peer meshPeer(const std::string& id, const Node& n, const std::string& ip) {
  types::Peer p;
  p.ID = id;
  p.Name = id;
  p.PublicKey = base64Key(n.pub);
  p.VirtualIP = ip;
  p.Endpoints = {n.endpoint()};
  return p;
}

// The driver over the real engine on loopback UDP, as device 100.64.0.1, with the wall clock
// the driver judges handshakes by moved by hand; or, given a clock, with the engine and the
// driver's wall time on that clock.
struct Driver {
  explicit Driver(FakeClock* onClock = nullptr) : clock(onClock), u(makeBackend()) {
    cfg.PrivateKey = base64Key(priv);
    cfg.Address = "100.64.0.1/32";
    cfg.ListenPort = freeUdpPort();
  }

  Backend makeBackend() {
    Backend backend;
    backend.createTun = [this](const std::string& name, int mtu) -> Result<std::shared_ptr<engine::TunDevice>> {
      tun = std::make_shared<engine::MemoryTun>(name, mtu);
      return std::shared_ptr<engine::TunDevice>(tun);
    };
    // The driver owns the engine; the test only reads its get text while the driver runs it.
    backend.createEngine = [this, make = clock ? engineFactory(clock->clock(), clock->wallClock()) : engineFactory()](
                               std::shared_ptr<engine::TunDevice> t,
                                                          std::function<void()> gone) {
      auto e = make(std::move(t), std::move(gone));
      if (e) engineDevice = e->get();
      return e;
    };
    backend.settings = std::make_shared<WindowsSettings>(std::make_shared<testing::RecordingRunner>());
    backend.wallClock = [this] { return systemNow() + std::chrono::seconds(wallAhead.load()); };
    if (clock) backend.wallClock = clock->wallClock();
    return backend;
  }

  std::string self() const { return "127.0.0.1:" + std::to_string(cfg.ListenPort); }
  // n knows this device at its real address.
  void knownTo(Node& n) {
    ASSERT_TRUE(n.engine->set("public_key=" + engine::keyHex(pub) + "\nendpoint=" + self() +
                              "\nallowed_ip=100.64.0.1/32\n"));
  }
  void crosses(Node& to, const char* dst) {
    auto p = ipv4Packet("100.64.0.1", dst, 200);
    tun->inject(p);
    auto got = to.tun->takeWritten(std::chrono::seconds(10));
    ASSERT_TRUE(got.has_value()) << "nothing reached " << dst;
    EXPECT_EQ(*got, p);
  }
  // A packet from n reaches this device.
  void reachedFrom(Node& n, const char* src) {
    auto p = ipv4Packet(src, "100.64.0.1", 120);
    n.tun->inject(p);
    auto got = tun->takeWritten(std::chrono::seconds(10));
    ASSERT_TRUE(got.has_value()) << "nothing came from " << src;
    EXPECT_EQ(*got, p);
  }
  std::map<std::string, PeerFields> held() { return peersOf(engineDevice->get().value()); }

  const engine::Key priv = engine::generatePrivateKey();
  const engine::Key pub = engine::derivePublicKey(priv);
  std::shared_ptr<engine::MemoryTun> tun;
  EngineDevice* engineDevice = nullptr;
  std::atomic<long> wallAhead{0};  // seconds
  InterfaceConfig cfg;
  FakeClock* const clock;
  userspace u;
};

// One device joining and another's routes changing leave the sessions and counters of every
// peer in place: no peer is removed and made again.
TEST(UserspaceEngineTest, ReapplyKeepsTheSessionsOfPeersItDoesNotChange) {
  FakeClock clock;
  Node b(&clock), c(&clock), d(&clock);
  Driver driver;
  userspace& u = driver.u;
  InterfaceConfig& cfg = driver.cfg;
  cfg.Peers = {meshPeer("dev-b", b, "100.64.0.2"), meshPeer("dev-c", c, "100.64.0.3")};
  for (Node* n : {&b, &c, &d}) driver.knownTo(*n);
  ASSERT_TRUE(u.applyUserspace(cfg));
  ASSERT_TRUE(driver.tun && driver.engineDevice);

  auto crosses = [&](Node& to, const char* dst) { driver.crosses(to, dst); };
  auto held = [&] { return driver.held(); };
  crosses(b, "100.64.0.2");
  crosses(c, "100.64.0.3");
  const auto before = held();
  for (const Node* n : {&b, &c}) {
    ASSERT_NE(field(before, n->pub, "last_handshake_time_sec"), "0");
    ASSERT_NE(field(before, n->pub, "tx_bytes"), "0");
  }

  // d joins and c gains a subnet.
  cfg.Peers.push_back(meshPeer("dev-d", d, "100.64.0.4"));
  cfg.PeerCIDRs["dev-c"] = {"10.3.0.0/24"};
  ASSERT_TRUE(u.applyUserspace(cfg));
  const auto after = held();
  for (const Node* n : {&b, &c}) {
    for (const char* f : {"last_handshake_time_sec", "last_handshake_time_nsec"}) {
      EXPECT_EQ(field(after, n->pub, f), field(before, n->pub, f)) << f;
    }
    // Only keepalives may have been added meanwhile.
    for (const char* f : {"tx_bytes", "rx_bytes"}) {
      EXPECT_GE(std::stoull(field(after, n->pub, f)), std::stoull(field(before, n->pub, f))) << f;
    }
  }
  EXPECT_EQ(after.at(engine::keyHex(c.pub)).at("allowed_ip").size(), 2u);
  // The kept sessions still carry traffic, and the new peer gets one of its own.
  crosses(b, "100.64.0.2");
  crosses(d, "100.64.0.4");
  EXPECT_EQ(field(held(), b.pub, "last_handshake_time_nsec"), field(before, b.pub, "last_handshake_time_nsec"));
}

// A peer behind a NAT is reached where its packets come from, not where it registered. A change
// of its registered list leaves that endpoint alone while the session lives; a peer without a
// live session is sent to its first registered endpoint; the other peers are not touched.
TEST(UserspaceEngineTest, ARoamedEndpointIsKeptWhileItsSessionLives) {
  FakeClock clock;
  Node b(&clock), c(&clock), d(&clock);
  Driver driver;
  const std::string nowhere1 = "127.0.0.1:" + std::to_string(freeUdpPort());
  const std::string nowhere2 = "127.0.0.1:" + std::to_string(freeUdpPort());
  const std::string nowhere3 = "127.0.0.1:" + std::to_string(freeUdpPort());
  InterfaceConfig& cfg = driver.cfg;
  cfg.Peers = {meshPeer("dev-b", b, "100.64.0.2"), meshPeer("dev-c", c, "100.64.0.3"),
               meshPeer("dev-d", d, "100.64.0.4")};
  cfg.Peers[0].Endpoints = {nowhere1};
  cfg.Peers[2].Endpoints = {nowhere1};
  for (Node* n : {&b, &c, &d}) driver.knownTo(*n);
  ASSERT_TRUE(driver.u.applyUserspace(cfg));

  // b's packets reach this device from b's real address, and the engine follows them there.
  driver.reachedFrom(b, "100.64.0.2");
  driver.crosses(c, "100.64.0.3");
  auto before = driver.held();
  ASSERT_EQ(field(before, b.pub, "endpoint"), b.endpoint());
  ASSERT_EQ(field(before, d.pub, "endpoint"), nowhere1);

  // b registers other places, d its real one.
  cfg.Peers[0].Endpoints = {nowhere2, nowhere1};
  cfg.Peers[2].Endpoints = {d.endpoint(), nowhere1};
  ASSERT_TRUE(driver.u.applyUserspace(cfg));
  auto after = driver.held();
  EXPECT_EQ(field(after, b.pub, "endpoint"), b.endpoint()) << "a live session was moved to a registered endpoint";
  EXPECT_EQ(field(after, d.pub, "endpoint"), d.endpoint());
  for (const Node* n : {&b, &c}) {
    EXPECT_EQ(field(after, n->pub, "last_handshake_time_nsec"), field(before, n->pub, "last_handshake_time_nsec"));
  }
  EXPECT_EQ(field(after, c.pub, "endpoint"), c.endpoint());
  driver.crosses(b, "100.64.0.2");
  const std::string bSession = field(driver.held(), b.pub, "last_handshake_time_nsec");
  EXPECT_EQ(bSession, field(before, b.pub, "last_handshake_time_nsec"));

  // Past the keys' lifetime the session is dead: the first registered endpoint is taken.
  driver.wallAhead = std::chrono::duration_cast<std::chrono::seconds>(kSessionLifetime).count() + 5;
  cfg.Peers[0].Endpoints = {nowhere3, nowhere2};
  ASSERT_TRUE(driver.u.applyUserspace(cfg));
  EXPECT_EQ(field(driver.held(), b.pub, "endpoint"), nowhere3);
  EXPECT_EQ(field(driver.held(), c.pub, "endpoint"), c.endpoint());
}

// The log tells what each apply did and when each peer first answered, and where; no key of this
// device or of any peer appears in it.
TEST(UserspaceEngineTest, TheLogTellsAppliesAndFirstHandshakesWithoutKeys) {
  FakeClock clock;
  Node b(&clock), c(&clock);
  platform::testing::CapturedLog log;
  Driver driver;
  InterfaceConfig& cfg = driver.cfg;
  cfg.Peers = {meshPeer("dev-b", b, "100.64.0.2"), meshPeer("dev-c", c, "100.64.0.3")};
  // b is behind a NAT: where it registered, nothing answers; it is reached where it writes from.
  // (Were both sides to open at once, b's clock, which the test moves, would have to retry.)
  cfg.Peers[0].Endpoints = {"127.0.0.1:" + std::to_string(freeUdpPort())};
  for (Node* n : {&b, &c}) driver.knownTo(*n);
  ASSERT_TRUE(driver.u.applyUserspace(cfg));
  EXPECT_NE(log.text().find("tunnel korvane0: 2 peers, all set afresh\n"), std::string::npos) << log.text();

  driver.reachedFrom(b, "100.64.0.2");
  const std::string first = "peer dev-b (dev-b): first handshake, endpoint " + b.endpoint() + "\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (log.text().find(first) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    driver.u.watch();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(log.text().find(first), std::string::npos) << log.text();
  driver.u.watch();
  EXPECT_EQ(log.text().find(first), log.text().rfind(first)) << "told twice:\n" << log.text();

  cfg.Peers.pop_back();
  cfg.Peers[0].Endpoints = {"127.0.0.1:" + std::to_string(freeUdpPort())};
  ASSERT_TRUE(driver.u.applyUserspace(cfg));
  EXPECT_NE(log.text().find("tunnel korvane0: 1 peer; added 0, removed 1, updated 0, 1 left at the endpoint their "
                            "live session uses\n"),
            std::string::npos)
      << log.text();

  const std::string told = log.text();
  for (const engine::Key& k : {driver.priv, driver.pub, b.pub, b.priv, c.pub}) {
    EXPECT_EQ(told.find(base64Key(k)), std::string::npos) << told;
    EXPECT_EQ(told.find(engine::keyHex(k)), std::string::npos) << told;
  }
}

// Waits, on the real clock, for a handshake with n that the driver's engine has made.
bool handshakeWith(Driver& d, const Node& n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string sec = field(d.held(), n.pub, "last_handshake_time_sec");
    if (!sec.empty() && sec != "0") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// This device on a clock the test moves, with one peer b that answers only at its real address.
struct OnePeer {
  std::string nowhere() { return "127.0.0.1:" + std::to_string(freeUdpPort()); }
  // b registered at `endpoints`, and given to the engine.
  void start(std::vector<std::string> endpoints) {
    driver.cfg.Peers = {meshPeer("dev-b", b, "100.64.0.2")};
    driver.cfg.Peers[0].Endpoints = std::move(endpoints);
    driver.knownTo(b);
    ASSERT_TRUE(driver.u.applyUserspace(driver.cfg));
  }
  std::string endpoint() { return field(driver.held(), b.pub, "endpoint"); }

  FakeClock clock;
  Node b{&clock};
  platform::testing::CapturedLog log;
  Driver driver{&clock};
};

// A peer whose first registered endpoint goes nowhere is sought at all of them at once: the
// engine's first initiation goes to each, and the one that answers becomes its endpoint, with no
// wait for a retry (the clock moves only by the spacing of the copies, far short of one).
TEST(UserspaceEngineTest, APeerWithoutASessionIsSoughtOnEveryCandidateAtOnce) {
  OnePeer t;
  const std::string dead = t.nowhere();
  t.start({dead, t.b.endpoint()});
  bool made = false;
  for (int i = 0; i < 400 && !made; ++i) {
    t.clock.advance(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string sec = field(t.driver.held(), t.b.pub, "last_handshake_time_sec");
    made = !sec.empty() && sec != "0";
  }
  ASSERT_TRUE(made) << t.log.text();
  EXPECT_EQ(t.endpoint(), t.b.endpoint());
  t.driver.crosses(t.b, "100.64.0.2");

  // A new list for a peer that has a session moves nothing.
  t.driver.cfg.Peers[0].Endpoints = {t.nowhere(), dead, t.b.endpoint()};
  ASSERT_TRUE(t.driver.u.applyUserspace(t.driver.cfg));
  EXPECT_EQ(t.endpoint(), t.b.endpoint());
  t.driver.crosses(t.b, "100.64.0.2");
}

// The relay's address as the app has it (with or without its port) is a host the engine takes;
// a name it never resolves is refused, and the hosts it had stay.
TEST(UserspaceEngineTest, RelayHostsAreAddressesWithOrWithoutAPort) {
  OnePeer t;
  t.start({t.b.endpoint()});
  EXPECT_TRUE(t.driver.u.setRelayHosts({"127.0.0.3", "127.0.0.4:3478", "[::1]:3478"}));
  auto named = t.driver.u.setRelayHosts({"relay.example:3478"});
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().message().find("relay.example:3478"), std::string::npos) << named.error().message();
  EXPECT_TRUE(t.driver.u.setRelayHosts({}));
}

// A peer with a live session keeps its endpoint through a new registered order and any number of
// watches.
TEST(UserspaceEngineTest, APeerWithALiveSessionIsNeverMoved) {
  OnePeer t;
  const std::string dead1 = t.nowhere(), dead2 = t.nowhere();
  t.start({t.b.endpoint(), dead1, dead2});
  ASSERT_TRUE(handshakeWith(t.driver, t.b));

  t.driver.cfg.Peers[0].Endpoints = {dead2, dead1, t.b.endpoint()};
  ASSERT_TRUE(t.driver.u.applyUserspace(t.driver.cfg));
  for (int i = 0; i < 6; ++i) {
    t.clock.advance(std::chrono::seconds(3));
    t.driver.u.watch();
    ASSERT_EQ(t.endpoint(), t.b.endpoint()) << "after " << i + 1 << " windows";
  }
  t.driver.crosses(t.b, "100.64.0.2");
}

// What the engine holds for each peer, whatever order it lists it in.
std::map<std::string, std::set<std::string>> heldState(const std::string& get) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& [key, fields] : peersOf(get)) {
    auto& s = out[key];
    for (const char* f : {"allowed_ip", "endpoint", "persistent_keepalive_interval"}) {
      auto it = fields.find(f);
      if (it == fields.end()) continue;
      for (const auto& v : it->second) s.insert(std::string(f) + "=" + v);
    }
  }
  return out;
}

// Random configurations: peers come and go, keys are listed twice, subnets are claimed by
// several peers at once, an exit is picked now and then; each key registers one to
// `maxEndpoints` endpoints from `endpoints`, a new list one time in `newListOdds`.
struct RandomMesh {
  RandomMesh(unsigned seed, std::vector<std::string> endpointPool, int maxEndpoints, int newListOdds = 1)
      : rng(seed), endpoints(std::move(endpointPool)), most(maxEndpoints), odds(newListOdds) {
    for (int i = 0; i < 6; ++i) keys.push_back(base64Key(engine::derivePublicKey(engine::generatePrivateKey())));
    lists.resize(keys.size());
  }
  int pick(int n) { return int(rng() % unsigned(n)); }
  InterfaceConfig next() {
    InterfaceConfig c;
    c.PrivateKey = keys[0];
    c.ListenPort = 41641;
    for (int i = 1; i < int(keys.size()); ++i) {
      if (pick(3) == 0) continue;
      const int times = pick(8) == 0 ? 2 : 1;
      for (int t = 0; t < times; ++t) {
        types::Peer p;
        p.ID = "dev-" + std::to_string(i) + "-" + std::to_string(t);
        p.Name = p.ID;
        p.PublicKey = keys[i];
        p.VirtualIP = "100.64.0." + std::to_string(pick(4) == 0 ? i + 10 : i);
        auto& list = lists[std::size_t(i)];
        if (list.empty() || pick(odds) == 0) {
          list.clear();
          for (int e = 1 + pick(most); e > 0; --e) list.push_back(endpoints[std::size_t(pick(int(endpoints.size())))]);
        }
        p.Endpoints = list;
        c.Peers.push_back(p);
        for (const auto& s : subnets) {
          if (pick(4) == 0) c.PeerCIDRs[p.ID].push_back(s);
        }
      }
    }
    std::shuffle(c.Peers.begin(), c.Peers.end(), rng);
    if (!c.Peers.empty() && pick(3) == 0) c.ExitPeer = c.Peers[std::size_t(pick(int(c.Peers.size())))].ID;
    return c;
  }

  std::mt19937 rng;
  std::vector<std::string> endpoints;
  int most;
  int odds;
  std::vector<std::string> keys;
  std::vector<std::vector<std::string>> lists;  // by key
  const std::vector<std::string> subnets = {"10.1.0.0/16", "10.1.2.0/24", "10.1.2.3/24", "10.2.0.0/16", "fd00::/64"};
};

// A chain of differences leaves the engine exactly as a fresh one given the whole text of the
// last configuration, with peers coming and going, keys listed twice, and subnets that several
// peers claim at once.
TEST(UserspaceEngineTest, DifferencesAgreeWithTheWholeText) {
  RandomMesh mesh(18, {"127.0.0.1:1000", "127.0.0.1:1001", "127.0.0.1:1002"}, 1);
  auto running = engine::Engine::create(std::make_shared<engine::MemoryTun>());
  auto applied = engineSettings(mesh.next());
  ASSERT_TRUE(applied);
  ASSERT_TRUE(running->set(fullUAPI(*applied)));
  for (int round = 0; round < 300; ++round) {
    auto wanted = engineSettings(mesh.next());
    ASSERT_TRUE(wanted);
    const std::string diff = diffUAPI(*applied, *wanted);
    ASSERT_TRUE(running->set(diff)) << diff;
    auto fresh = engine::Engine::create(std::make_shared<engine::MemoryTun>());
    ASSERT_TRUE(fresh->set(fullUAPI(*wanted)));
    ASSERT_EQ(heldState(running->get().value()), heldState(fresh->get().value()))
        << "round " << round << ", after:\n" << diff;
    fresh->close();
    applied = std::move(wanted);
  }
  running->close();
}

}  // namespace
}  // namespace korvane::wg
