// The relay link against a real coturn on loopback (Linux; skipped where coturn is missing):
// the tunnel's socket is a plain UDP socket of the test that hands the link what the relay
// sends, and stands in for the engine by taking ChannelData on the channels it was given.
#ifndef _WIN32
#include "app/relay_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/udp.h"
#include "reach/channel_data.h"
#include "reach/classify.h"
#include "reach/testing/coturn.h"

namespace korvane::app {
namespace {

using namespace std::chrono_literals;

template <class F>
bool waitFor(F done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// One device: its "tunnel" socket, the link over it, and what the link handed the tunnel.
struct Device {
  explicit Device(std::string name) : name(std::move(name)) {
    sock = std::move(*platform::UdpSocket::bind(*platform::resolveUdpAddress("127.0.0.1:0")));
    link.emplace(RelayLink::Tunnel{
        [this](std::string_view to, std::span<const std::uint8_t> d) {
          return sock->sendTo(d, *platform::resolveUdpAddress(to));
        },
        [this](std::vector<wg::RelayChannel> c) {
          std::lock_guard lock(mu);
          channels = std::move(c);
          return Status{};
        },
        [this](std::span<const std::uint8_t> d, std::string_view from) {
          std::lock_guard lock(mu);
          injected.emplace_back(std::string(from), std::string(d.begin(), d.end()));
        },
        [this] { relayedChanges.fetch_add(1); }});
    reader = std::thread([this] {
      std::uint8_t buf[2048];
      for (;;) {
        platform::UdpAddress from;
        auto n = sock->receiveFrom(buf, from);
        if (!n) return;
        std::span<const std::uint8_t> d(buf, *n);
        if (reach::classifyDatagram(d) == reach::DatagramKind::channelData) {
          // What the engine does with the channels it was given.
          auto cd = reach::parseChannelData(d);
          std::lock_guard lock(mu);
          if (cd) overChannel.emplace_back(cd->channel, std::string(cd->data.begin(), cd->data.end()));
          continue;
        }
        if (reach::classifyDatagram(d) == reach::DatagramKind::stun) {
          link->received(d, platform::udpAddressText(from));
          continue;
        }
        std::lock_guard lock(mu);
        plain.emplace_back(platform::udpAddressText(from), std::string(d.begin(), d.end()));
      }
    });
  }
  ~Device() {
    link->stop();
    sock->shutdown();
    reader.join();
    (void)sock->close();
  }
  std::string address() const { return sock->localAddress(); }

  std::string name;
  std::unique_ptr<platform::UdpSocket> sock;
  std::optional<RelayLink> link;
  std::thread reader;
  std::mutex mu;
  std::vector<wg::RelayChannel> channels;
  std::vector<std::pair<std::string, std::string>> injected, plain;
  std::vector<std::pair<std::uint16_t, std::string>> overChannel;
  std::atomic<int> relayedChanges{0};
};

TEST(RelayLink, APeerWithNoWayInReachesTheDeviceThroughItsRelayAndHearsBackTheSameWay) {
  const std::string program = reach::testing::turnserverProgram();
  if (program.empty()) GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
  reach::testing::Coturn relay(program, "relay-link");
  ASSERT_TRUE(relay.started());
  const std::string url = "turn:127.0.0.1:" + std::to_string(relay.port());

  Device a("a"), b("b");
  auto ca = reach::testing::credentials("device-a");
  a.link->configure(url, ca.username, ca.password);
  ASSERT_TRUE(waitFor([&] { return !a.link->relayedAddress().empty(); })) << relay.log();
  EXPECT_EQ(a.link->server(), "127.0.0.1:" + std::to_string(relay.port()));
  // Told once, so that the device registers its new address at once rather than at the next tick.
  ASSERT_TRUE(waitFor([&] { return a.relayedChanges.load() == 1; }));

  // b knows nothing of TURN: it sends a plain datagram to a's relayed address, which the relay
  // lets through once a has given b's address permission.
  a.link->setPeers({b.address(), "not an address"});
  const std::string relayed = a.link->relayedAddress();
  ASSERT_TRUE(waitFor([&] {
    (void)b.sock->sendTo(bytesOf("hello a"), *platform::resolveUdpAddress(relayed));
    std::lock_guard lock(a.mu);
    return !a.injected.empty();
  })) << relay.log();
  {
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.injected.front(), std::make_pair(b.address(), std::string("hello a")))
        << "handed to the tunnel as b's datagram";
  }
  // A channel for b, given to the tunnel, so that the answer leaves through the relay.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(a.mu);
    return a.channels.size() == 1;
  }));
  wg::RelayChannel ch;
  {
    std::lock_guard lock(a.mu);
    ch = a.channels.front();
  }
  EXPECT_EQ(ch.relay, a.link->server());
  EXPECT_EQ(ch.peer, b.address());
  auto framed = reach::encodeChannelData(ch.channel, bytesOf("hello b"));
  ASSERT_TRUE(framed);
  ASSERT_TRUE(a.sock->sendTo(*framed, *platform::resolveUdpAddress(ch.relay)));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(b.mu);
    return !b.plain.empty();
  }));
  {
    std::lock_guard lock(b.mu);
    EXPECT_EQ(b.plain.front(), std::make_pair(relayed, std::string("hello b"))) << "from a's relayed address";
  }

  // No relay any more: the allocation goes, and with it the channels.
  a.link->configure("", "", "");
  EXPECT_EQ(a.link->relayedAddress(), "");
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(a.mu);
    return a.channels.empty();
  }));
  EXPECT_EQ(a.relayedChanges.load(), 1) << "only a change the link published";
}

TEST(RelayLink, NoTurnUrlOrNoCredentialsAllocateNothing) {
  std::atomic<int> sent{0};
  RelayLink link({[&](std::string_view, std::span<const std::uint8_t>) {
                    ++sent;
                    return Status{};
                  },
                  {}, {}, {}});
  for (auto [url, user, pass] : {std::tuple{"turn:127.0.0.1:3478", "", ""}, {"stun:127.0.0.1:3478", "u", "p"},
                                 {"turns:127.0.0.1:5349", "u", "p"}, {"turn:127.0.0.1:3478?transport=tcp", "u", "p"},
                                 {"relay.example:3478", "u", "p"}}) {
    link.configure(url, user, pass);
    EXPECT_EQ(link.server(), "") << url;
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sent, 0);
}

}  // namespace
}  // namespace korvane::app
#endif
