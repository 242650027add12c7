// The Windows side of the relayed run (relay_run.sh): our engine on the stand-in Wintun adapter
// and the Winsock binding, with the public mapping and the TURN relay link of the client over
// the engine's own socket, against coturn and a korvane-wg on Linux that it can reach only
// through the relay. Configured by the environment the script sets:
//   KORVANE_INTEROP_PRIVATE_KEY, KORVANE_INTEROP_PEER_KEY   hex keys
//   KORVANE_INTEROP_PEER                                    the Linux peer's ip:port
//   KORVANE_INTEROP_LOCAL_IP                                this side's address as the relay sees it
//   KORVANE_INTEROP_RELAY                                   turn:ip:port
//   KORVANE_INTEROP_TURN_USER, KORVANE_INTEROP_TURN_PASSWORD  TURN REST credentials
// Talks to the script on its output: "relayed <ip:port>" once the allocation holds (the script
// then points the Linux peer at it and pings through it), "counters rx=<n> tx=<n>" last.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/public_mapping.h"
#include "app/relay_link.h"
#include "engine/engine_test_util.h"
#include "engine/tun/windows/wintun_test_util.h"
#include "platform/udp.h"

namespace korvane::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

template <class F>
bool waitFor(F done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool isEcho(const std::vector<std::uint8_t>& p, std::uint8_t type) {
  return p.size() >= 28 && p[0] == 0x45 && p[9] == 1 && p[20] == type;
}

// Hands an echo request for the Linux side's tunnel address to the adapter and expects the
// kernel's reply, the handshake first when there is no session.
void expectPingAnswered(std::uint16_t seq, std::size_t payload) {
  const auto& s = Standin::get();
  auto request = icmpEcho("10.77.0.1", "10.77.0.2", 8, seq, payload);
  ASSERT_TRUE(s.inject(L"korvane0", request.data(), DWORD(request.size())));
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    auto reply = s.takeFrom(L"korvane0", 1s);
    if (isEcho(reply, 0) && reply[26] == (seq >> 8) && reply[27] == (seq & 0xff)) {
      EXPECT_EQ(reply.size(), request.size());
      EXPECT_TRUE(std::equal(reply.begin() + 28, reply.end(), request.begin() + 28)) << "echo data differs";
      return;
    }
  }
  FAIL() << "no answer to echo request " << seq << " of " << payload << " bytes";
}

// The engine as the tunnel driver hands it to the relay link, with addresses as text.
app::RelayLink::Tunnel tunnelOf(Engine& engine) {
  return {
      [&engine](std::string_view to, std::span<const std::uint8_t> d) -> Status {
        auto e = parseEndpoint(to);
        if (!e) return err("not an ip:port address: " + std::string(to));
        return engine.sendRaw(*e, d);
      },
      [&engine](std::vector<wg::RelayChannel> channels) -> Status {
        std::vector<RelayChannel> table;
        for (const auto& c : channels) table.push_back({*parseEndpoint(c.relay), c.channel, *parseEndpoint(c.peer)});
        return engine.setRelayChannels(std::move(table));
      },
      [&engine](std::span<const std::uint8_t> d, std::string_view from) {
        std::vector<std::uint8_t> copy(d.begin(), d.end());
        if (auto e = parseEndpoint(from)) engine.receiveDatagram(copy, *e);
      },
      {}};
}

TEST(RelayedLinuxPeer, MappingRelayHandshakesAndDrops) {
  const std::string key = env("KORVANE_INTEROP_PRIVATE_KEY"), peerKey = env("KORVANE_INTEROP_PEER_KEY"),
                    peer = env("KORVANE_INTEROP_PEER"), localIp = env("KORVANE_INTEROP_LOCAL_IP"),
                    relay = env("KORVANE_INTEROP_RELAY"), user = env("KORVANE_INTEROP_TURN_USER"),
                    password = env("KORVANE_INTEROP_TURN_PASSWORD");
  ASSERT_FALSE(key.empty() || peerKey.empty() || peer.empty() || localIp.empty() || relay.empty() ||
               user.empty() || password.empty())
      << "run by tests/windows/interop/relay_run.sh";
  auto tun = createTun("korvane0", 1280);
  ASSERT_TRUE(tun) << tun.error().message();
  auto engine = Engine::create(*tun);
  const auto tunnel = tunnelOf(*engine);
  app::PublicMapping mapping(tunnel.sendRaw);
  app::RelayLink link(tunnel);
  engine->setStunHandler([&](std::span<const std::uint8_t> message, const Endpoint& from) {
    const std::string sender = formatEndpoint(from);
    mapping.received(message, sender);
    link.received(message, sender);
  });

  // Before the tunnel is up (a first connect registers first), the mapping is asked from a
  // socket of its own on the port the engine is about to take, which must be free again by then.
  std::string port;
  {
    auto probe = platform::UdpSocket::bind(*platform::resolveUdpAddress("0.0.0.0:0"));
    ASSERT_TRUE(probe);
    const std::string local = (*probe)->localAddress();
    port = local.substr(local.rfind(':') + 1);
    (void)(*probe)->close();
  }
  EXPECT_EQ(mapping.probe(relay, std::stoi(port), 10s), localIp + ":" + port);
  EXPECT_EQ(engine->datagramCounts().stun, 0u);

  // No endpoint: the only way to the peer is the one it comes by, through the relay.
  const std::string peerConfig = "public_key=" + peerKey + "\nallowed_ip=10.77.0.2/32\n";
  ASSERT_TRUE(engine->set("private_key=" + key + "\nlisten_port=" + port + "\nreplace_peers=true\n" + peerConfig));
  ASSERT_TRUE(engine->up());
  ASSERT_EQ(getValue(engine->get().value(), "listen_port"), port);

  // The same mapping through the engine's own socket now: the binding handed the answer to the
  // STUN handler, not to WireGuard.
  EXPECT_EQ(mapping.probe(relay, std::stoi(port), 10s), localIp + ":" + port);
  EXPECT_GE(engine->datagramCounts().stun, 1u);

  link.setPeers({peer});
  link.configure(relay, user, password);
  ASSERT_TRUE(waitFor([&] { return !link.relayedAddress().empty(); })) << "no allocation on " << relay;
  std::printf("relayed %s\n", link.relayedAddress().c_str());
  std::fflush(stdout);

  // The Linux side pings us through the relay: its handshake comes as a Data indication, the
  // link binds a channel for it, and from then on both directions travel as ChannelData.
  const auto& s = Standin::get();
  int answered = 0;
  const auto end = std::chrono::steady_clock::now() + 40s;
  while (answered < 3 && std::chrono::steady_clock::now() < end) {
    auto p = s.takeFrom(L"korvane0", 1s);
    if (!isEcho(p, 8)) continue;
    auto reply = echoReplyTo(p);
    ASSERT_TRUE(s.inject(L"korvane0", reply.data(), DWORD(reply.size())));
    ++answered;
  }
  ASSERT_EQ(answered, 3) << "the Linux side's pings did not come through the relay";
  auto channels = link.channelPeers();
  EXPECT_NE(std::find(channels.begin(), channels.end(), peer), channels.end()) << "no channel for " << peer;
  EXPECT_GT(engine->datagramCounts().relayed, 0u);
  EXPECT_EQ(getValue(engine->get().value(), "endpoint", 0), peer);

  // Our pings now, sizes up to the MTU, answered by the Linux kernel.
  for (std::uint16_t seq = 0; seq < 10; ++seq) ASSERT_NO_FATAL_FAILURE(expectPingAnswered(seq, 8 + seq * 130));

  // A handshake of our own through the channel: the peer comes back without its session but
  // with the endpoint it was known by, so the next ping starts an initiation from this side.
  auto handshakeAt = [&] {
    const auto text = engine->get().value();
    return std::stoll(getValue(text, "last_handshake_time_sec", 0)) * 1'000'000'000LL +
           std::stoll(getValue(text, "last_handshake_time_nsec", 0));
  };
  const long long first = handshakeAt();
  // The peer refuses an initiation within 20 ms of its last handshake (a flood).
  std::this_thread::sleep_for(50ms);
  // The peer's byte counters start again with it; the script compares the sums.
  auto counted = [&](const char* key) { return std::stoull(getValue(engine->get().value(), key, 0)); };
  const unsigned long long rxBefore = counted("rx_bytes"), txBefore = counted("tx_bytes");
  ASSERT_TRUE(engine->set("public_key=" + peerKey + "\nremove=true\n"));
  ASSERT_TRUE(engine->set(peerConfig + "endpoint=" + peer + "\n"));
  ASSERT_NO_FATAL_FAILURE(expectPingAnswered(500, 56));
  EXPECT_GT(handshakeAt(), first) << "no new handshake";

  // What is neither WireGuard, STUN nor ChannelData of a known channel is dropped and counted,
  // whether it comes from a peer through the relay (the script sends one such datagram to the
  // relayed address once its pings came back) or straight to the socket.
  EXPECT_TRUE(waitFor([&] { return engine->datagramCounts().droppedUnknown >= 1; }))
      << "the datagram the Linux side sent through the relay was not counted";
  const auto before = engine->datagramCounts();
  EXPECT_EQ(before.droppedUnknown, 1u);
  EXPECT_EQ(before.droppedChannelData, 0u);
  auto sender = platform::UdpSocket::bind(*platform::resolveUdpAddress("127.0.0.1:0"));
  ASSERT_TRUE(sender);
  const auto to = *platform::resolveUdpAddress("127.0.0.1:" + port);
  struct Junk {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool channelData;
  };
  std::vector<std::uint8_t> stunBadLength(24, 0);
  stunBadLength[1] = 1;
  stunBadLength[3] = 8;  // says 8 bytes follow the header, 4 do
  stunBadLength[4] = 0x21, stunBadLength[5] = 0x12, stunBadLength[6] = 0xA4, stunBadLength[7] = 0x42;
  std::vector<std::uint8_t> shortInitiation(100, 0);
  shortInitiation[0] = 1;
  std::vector<Junk> junk = {
      {"type 0", std::vector<std::uint8_t>(32, 0), false},
      {"type 5", {5, 0, 0, 0, 1, 2, 3, 4}, false},
      {"an initiation of the wrong size", shortInitiation, false},
      {"first byte 0x80", std::vector<std::uint8_t>(40, 0x80), false},
      {"STUN whose length field lies", stunBadLength, false},
      {"ChannelData from an address that is no relay", {0x40, 0x01, 0, 4, 1, 2, 3, 4}, true},
  };
  std::uint64_t unknown = 0, channelData = 0;
  for (const auto& j : junk) {
    ASSERT_TRUE((*sender)->sendTo(j.bytes, to)) << j.what;
    (j.channelData ? channelData : unknown) += 1;
    EXPECT_TRUE(waitFor([&] {
      auto c = engine->datagramCounts();
      return c.droppedUnknown - before.droppedUnknown == unknown &&
             c.droppedChannelData - before.droppedChannelData == channelData;
    }, 5s)) << j.what << " was not counted";
  }
  (void)(*sender)->close();
  EXPECT_EQ(engine->datagramCounts().stun - before.stun, 0u);
  // And nothing of it disturbed the session.
  ASSERT_NO_FATAL_FAILURE(expectPingAnswered(600, 56));

  // Quiet now; the peer's counters are read after we are gone. The link gives the allocation
  // back before the engine's socket closes.
  link.stop();
  engine->setStunHandler({});
  engine->down();
  const auto counts = engine->datagramCounts();
  std::printf("datagrams stun=%llu relayed=%llu dropped_unknown=%llu dropped_channel_data=%llu\n",
              (unsigned long long)counts.stun, (unsigned long long)counts.relayed,
              (unsigned long long)counts.droppedUnknown, (unsigned long long)counts.droppedChannelData);
  std::printf("counters rx=%llu tx=%llu\n", rxBefore + counted("rx_bytes"), txBefore + counted("tx_bytes"));
  engine->close();
}

}  // namespace
}  // namespace korvane::engine
