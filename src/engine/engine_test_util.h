// Helpers for the engine's tests: a clock the test moves, IP packets, and two engines joined
// over loopback UDP with in-memory TUN devices.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "engine/cookie.h"
#include "engine/crypto.h"
#include "engine/engine.h"
#include "engine/ip.h"
#include "engine/messages.h"
#include "engine/noise.h"
#include "engine/tun/memory_tun.h"
#include "engine/uapi.h"

namespace korvane::engine::testing {

// Monotonic time and wall time; advance() moves both, stepWall() only the wall clock (a time
// sync, a user setting the clock).
struct FakeClock {
  std::atomic<std::int64_t> ns{std::int64_t(1) << 40};
  std::atomic<std::int64_t> wallNs{systemNow().time_since_epoch().count()};
  Clock clock() {
    return [this] { return Time(Duration(ns.load())); };
  }
  Clock wallClock() {
    return [this] { return Time(Duration(wallNs.load())); };
  }
  void advance(Duration d) {
    ns.fetch_add(d.count());
    wallNs.fetch_add(d.count());
  }
  void stepWall(Duration d) { wallNs.fetch_add(d.count()); }
};

inline std::vector<std::uint8_t> ipv4Packet(const char* src, const char* dst, std::size_t payload,
                                            std::uint8_t fill = 0x42) {
  std::vector<std::uint8_t> p(20 + payload, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = std::uint8_t((20 + payload) >> 8);
  p[3] = std::uint8_t(20 + payload);
  p[8] = 64;
  p[9] = 17;
  auto s = parseIp(src), d = parseIp(dst);
  std::memcpy(p.data() + 12, s->bytes.data(), 4);
  std::memcpy(p.data() + 16, d->bytes.data(), 4);
  for (std::size_t i = 0; i < payload; ++i) p[20 + i] = std::uint8_t(fill + i * 7);
  return p;
}

inline std::vector<std::uint8_t> ipv6Packet(const char* src, const char* dst, std::size_t payload) {
  std::vector<std::uint8_t> p(40 + payload);
  p[0] = 0x60;
  p[4] = std::uint8_t(payload >> 8);
  p[5] = std::uint8_t(payload);
  p[6] = 17;
  p[7] = 64;
  auto s = parseIp(src), d = parseIp(dst);
  std::memcpy(p.data() + 8, s->bytes.data(), 16);
  std::memcpy(p.data() + 24, d->bytes.data(), 16);
  for (std::size_t i = 0; i < payload; ++i) p[40 + i] = std::uint8_t(i * 13);
  return p;
}

// Every value of `key` in a "get" text, in order; `peer` selects the n-th peer section (-1: device).
inline std::vector<std::string> getValues(const std::string& text, const std::string& key, int peer = -1) {
  std::vector<std::string> out;
  int section = -1;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (line.rfind("public_key=", 0) == 0) ++section;
    if (section == peer && line.rfind(key + "=", 0) == 0) out.push_back(line.substr(key.size() + 1));
  }
  return out;
}

// One value of a "get" text ("" when absent); `peer` selects the n-th peer section (-1: device).
inline std::string getValue(const std::string& text, const std::string& key, int peer = -1) {
  auto all = getValues(text, key, peer);
  return all.empty() ? "" : all.front();
}

// A UDP socket on a free port (the engine's own binding, so the tests need no socket calls
// of their own); a test takes what arrives one datagram at a time.
struct LoopbackSocket {
  std::unique_ptr<Bind> bind = [] {
    auto b = openUdpBind(0);
    EXPECT_TRUE(b) << b.error().message();
    return std::move(*b);
  }();
  std::uint16_t port = bind->port();
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::deque<std::vector<std::uint8_t>> arrived;
  std::deque<Endpoint> sources;  // of `arrived`, one for one
  std::jthread receiver{[this] {
    std::vector<ReceivedDatagram> got(kMaxReceiveBatch);
    for (;;) {
      auto n = bind->receive(0, got);
      if (!n) return;
      std::lock_guard l(mu);
      for (std::size_t i = 0; i < *n; ++i) {
        arrived.emplace_back(got[i].buffer.begin(), got[i].buffer.end());
        sources.push_back(got[i].source);
      }
      cv.notify_all();
    }
  }};
  LoopbackSocket() = default;
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket() {
    bind->close();
    receiver.join();
  }
  // The next datagram, waiting up to `wait` for it.
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds wait, Endpoint* source = nullptr) {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, wait, [&] { return !arrived.empty(); })) return std::nullopt;
    auto d = std::move(arrived.front());
    arrived.pop_front();
    if (source) *source = sources.front();
    sources.pop_front();
    return d;
  }
  // Sends `data` to `to`; false when the system did not take it.
  bool send(std::span<const std::uint8_t> data, const Endpoint& to) {
    OutgoingDatagram d{data, to};
    return bind->send(std::span(&d, 1)) && d.sent;
  }
};

struct Node {
  FakeClock* clock;
  std::shared_ptr<MemoryTun> tun = std::make_shared<MemoryTun>();
  std::unique_ptr<Engine> engine;
  Key priv = generatePrivateKey();
  Key pub = derivePublicKey(priv);
  std::uint16_t port = 0;

  explicit Node(FakeClock* c) : clock(c) {
    EngineOptions options;
    options.clock = c->clock();
    options.wallClock = c->wallClock();
    engine = Engine::create(tun, options);
    EXPECT_TRUE(engine->set("private_key=" + keyHex(priv) + "\nlisten_port=0\n"));
    EXPECT_TRUE(engine->up());
    port = std::uint16_t(std::stoi(getValue(engine->get().value(), "listen_port")));
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }
  std::string get() { return engine->get().value(); }
};

// Two nodes, 10.0.0.1 and 10.0.0.2, each with the other as its only peer.
struct Pair {
  FakeClock clock;
  Node a{&clock};
  Node b{&clock};

  void configure(std::string extraA = "", std::string extraB = "") {
    // B first: A may start a handshake as soon as it knows B (a persistent keepalive), and
    // the test clock only retries it when the test moves the clock.
    ASSERT_TRUE(b.engine->set("public_key=" + keyHex(a.pub) + "\nendpoint=" + a.endpoint() +
                              "\nallowed_ip=10.0.0.1/32\nallowed_ip=fd00::1/128\n" + extraB));
    ASSERT_TRUE(a.engine->set("public_key=" + keyHex(b.pub) + "\nendpoint=" + b.endpoint() +
                              "\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n" + extraA));
  }

  // With A's persistent keepalive at 5 s: after 6 idle seconds exactly one keepalive reaches B.
  void expectKeepaliveFromA() {
    auto rx = [&] { return std::stoull(getValue(b.get(), "rx_bytes", 0)); };
    std::uint64_t before = rx();
    clock.advance(std::chrono::seconds(6));
    a.engine->runTimers();
    for (int i = 0; i < 2000 && rx() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(rx(), before + kTransportMinSize);
  }

  // Sends `p` into `from` and expects it byte for byte out of `to`.
  static void expectCrosses(Node& from, Node& to, const std::vector<std::uint8_t>& p) {
    from.tun->inject(p);
    auto got = to.tun->takeWritten(std::chrono::seconds(10));
    ASSERT_TRUE(got.has_value()) << "packet of " << p.size() << " bytes did not arrive";
    EXPECT_EQ(*got, p);
  }
};

// Stands for a TURN server whose allocations have bound channels to each other's relayed
// addresses: ChannelData from one client on one channel leaves to the client and channel that
// `routes` names, as a server moves data between two allocations.
struct TestRelay {
  LoopbackSocket socket;
  Endpoint self = *parseEndpoint("127.0.0.1:" + std::to_string(socket.port));
  std::mutex mu;
  // From (client, channel) to (client, channel). Guarded by mu.
  std::map<std::pair<std::string, std::uint16_t>, std::pair<Endpoint, std::uint16_t>> routes;
  std::atomic<int> moved{0};
  std::atomic<bool> stop{false};
  std::jthread mover{[this] {
    while (!stop.load()) {
      Endpoint from;
      auto d = socket.receive(std::chrono::milliseconds(50), &from);
      if (!d || d->size() < 4) continue;
      std::uint16_t channel = std::uint16_t((*d)[0] << 8 | (*d)[1]);
      std::pair<Endpoint, std::uint16_t> to;
      {
        std::lock_guard l(mu);
        auto it = routes.find({formatEndpoint(from), channel});
        if (it == routes.end()) continue;
        to = it->second;
      }
      (*d)[0] = std::uint8_t(to.second >> 8);
      (*d)[1] = std::uint8_t(to.second);
      if (socket.send(*d, to.first)) moved.fetch_add(1);
    }
  }};
  ~TestRelay() {
    stop.store(true);
    mover.join();
  }
  void route(const Endpoint& fromClient, std::uint16_t fromChannel, const Endpoint& toClient,
             std::uint16_t toChannel) {
    std::lock_guard l(mu);
    routes[{formatEndpoint(fromClient), fromChannel}] = {toClient, toChannel};
    routes[{formatEndpoint(toClient), toChannel}] = {fromClient, fromChannel};
  }
};

// Two nodes that know each other only by relayed addresses, on loopback where nobody listens
// (what is sent there unwrapped is lost): A reaches B on channel 0x4001 and B reaches A on
// 0x4002, and what A sends on its channel the relay hands to B on B's channel for A.
struct RelayedPair {
  Pair pair;
  TestRelay relay;
  const Endpoint relayedA = *parseEndpoint("127.77.0.1:40001");
  const Endpoint relayedB = *parseEndpoint("127.77.0.2:40002");
  const Endpoint directA = *parseEndpoint(pair.a.endpoint());
  const Endpoint directB = *parseEndpoint(pair.b.endpoint());

  void configure() {
    ASSERT_TRUE(pair.a.engine->setRelayChannels({{relay.self, 0x4001, relayedB}}));
    ASSERT_TRUE(pair.b.engine->setRelayChannels({{relay.self, 0x4002, relayedA}}));
    relay.route(directA, 0x4001, directB, 0x4002);
    ASSERT_TRUE(pair.b.engine->set("public_key=" + keyHex(pair.a.pub) + "\nendpoint=" + formatEndpoint(relayedA) +
                                   "\nallowed_ip=10.0.0.1/32\n"));
    ASSERT_TRUE(pair.a.engine->set("public_key=" + keyHex(pair.b.pub) + "\nendpoint=" + formatEndpoint(relayedB) +
                                   "\nallowed_ip=10.0.0.2/32\n"));
  }
};

// A far side of the tunnel scripted message by message from a loopback socket, for orders of
// events that two real engines only reach by chance, or for more peers than engines a test
// can afford: any number of them may share one socket when the test speaks for one at a time.
struct ScriptedPeer {
  LoopbackSocket& socket;
  StaticIdentity id;
  CookieGenerator macs;
  Endpoint self = *parseEndpoint("127.0.0.1:" + std::to_string(socket.port));
  std::uint32_t nextIndex = 1;

  // Joins the engine as its peer for `allowedIp`.
  ScriptedPeer(Node& engine, LoopbackSocket& s, const std::string& allowedIp = "10.0.0.2/32") : socket(s) {
    id.privateKey = generatePrivateKey();
    id.publicKey = derivePublicKey(id.privateKey);
    id.present = true;
    macs.init(engine.pub);
    EXPECT_TRUE(engine.engine->set("public_key=" + keyHex(id.publicKey) + "\nendpoint=" + formatEndpoint(self) +
                                   "\nallowed_ip=" + allowedIp + "\n"));
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // The next message of `type` the engine sends to the socket; others are skipped.
  std::vector<std::uint8_t> await(std::uint8_t type) {
    while (auto d = socket.receive(std::chrono::seconds(10))) {
      if (!d->empty() && (*d)[0] == type) return *d;
    }
    ADD_FAILURE() << "no message of type " << int(type);
    return {};
  }

  struct Session {
    SessionKeys keys;
    std::uint32_t theirIndex = 0;
    std::uint32_t ourIndex = 0;
    std::uint64_t counter = 0;
  };

  // We initiate; the engine answers with a response.
  Session initiate(Node& engine, Time wall) {
    Handshake hs;
    std::vector<std::uint8_t> msg(kInitiationSize);
    Session s;
    s.ourIndex = nextIndex++;
    EXPECT_TRUE(createInitiation(msg.data(), hs, id, engine.pub, s.ourIndex, wall));
    macs.addMacs(msg.data(), kInitiationMac1, wall);
    engine.engine->receiveDatagram(msg, self);
    auto resp = await(kResponse);
    if (resp.size() != kResponseSize) return s;
    EXPECT_TRUE(consumeResponse(resp.data(), hs, id, engine.pub, Key{}, s.keys));
    s.theirIndex = getLe32(resp.data() + 4);
    return s;
  }

  // The engine initiated; we answer.
  Session respond(Node& engine, Time wall) {
    auto init = await(kInitiation);
    Session s;
    if (init.size() != kInitiationSize) return s;
    Handshake hs;
    EXPECT_TRUE(consumeInitiation(init.data(), hs, id));
    std::vector<std::uint8_t> msg(kResponseSize);
    s.ourIndex = nextIndex++;
    EXPECT_TRUE(createResponse(msg.data(), hs, Key{}, s.ourIndex, s.keys));
    macs.addMacs(msg.data(), kResponseMac1, wall);
    s.theirIndex = getLe32(init.data() + 4);
    engine.engine->receiveDatagram(msg, self);
    return s;
  }

  // A transport message on `s` carrying `packet` (empty: a keepalive).
  void send(Node& engine, Session& s, std::vector<std::uint8_t> packet, bool asInitiator) {
    std::vector<std::uint8_t> msg(kTransportHeaderSize + packet.size() + kTagSize);
    msg[0] = kTransport;
    putLe32(msg.data() + 4, s.theirIndex);
    putLe64(msg.data() + 8, s.counter);
    aeadSeal(msg.data() + kTransportHeaderSize, asInitiator ? s.keys.send : s.keys.receive, s.counter++,
             Bytes(packet.data(), packet.size()), {});
    engine.engine->receiveDatagram(msg, self);
  }
};

inline Time wallOf(FakeClock& c) { return Time(Duration(c.wallNs.load())); }

}  // namespace korvane::engine::testing
