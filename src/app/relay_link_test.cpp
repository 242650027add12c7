// The relay link against a real coturn on loopback (Linux; skipped where coturn is missing):
// the tunnel's socket is a plain UDP socket of the test that hands the link what the relay
// sends, and stands in for the engine by taking ChannelData on the channels it was given (and,
// over TCP, by sending ChannelData to the link's loopback port as the engine would).
#ifndef _WIN32
#include "app/relay_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/tcp.h"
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
// Datagrams to `blocked` are dropped on the way, as by a firewall.
struct Device {
  explicit Device(std::string name, RelayLinkOptions options = {}, std::string blocked = "")
      : name(std::move(name)), blocked(std::move(blocked)) {
    sock = std::move(*platform::UdpSocket::bind(*platform::resolveUdpAddress("127.0.0.1:0")));
    link.emplace(RelayLink::Tunnel{
        [this](std::string_view to, std::span<const std::uint8_t> d) {
          if (to == this->blocked) {
            ++droppedToBlocked;
            return Status{};
          }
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
        [this] { relayedChanges.fetch_add(1); }},
                 options);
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
  const std::string blocked;
  std::atomic<int> droppedToBlocked{0};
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

// The channel the link gave the tunnel for `peer`, or one with channel 0.
wg::RelayChannel channelFor(Device& d, const std::string& peer) {
  std::lock_guard lock(d.mu);
  for (const auto& c : d.channels)
    if (c.peer == peer) return c;
  return {};
}

bool injectedFrom(Device& d, const std::string& from, const std::string& data) {
  std::lock_guard lock(d.mu);
  return std::find(d.injected.begin(), d.injected.end(), std::make_pair(from, data)) != d.injected.end();
}

// Both devices' UDP to the relay is dropped: the links give it up after a few requests and
// hold their allocations over TCP. Each then binds a channel to the other's relayed address
// (it could send to it no other way), and what the "engine" sends on it to the link's
// loopback port crosses both connections.
TEST(RelayLink, UnansweredUdpMovesToTcpAndTwoDevicesTalkThroughTheirConnections) {
  const std::string program = reach::testing::turnserverProgram();
  if (program.empty()) GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
  reach::testing::Coturn relay(program, "relay-link-tcp");
  ASSERT_TRUE(relay.started());
  const std::string url = "turn:127.0.0.1:" + std::to_string(relay.port());

  RelayLinkOptions quick;
  quick.turn.rto = 100ms;
  Device a("a", quick, relay.address()), b("b", quick, relay.address());
  auto ca = reach::testing::credentials("device-a");
  auto cb = reach::testing::credentials("device-b");
  a.link->configure(url, ca.username, ca.password);
  b.link->configure(url, cb.username, cb.password);
  EXPECT_EQ(a.link->transport(), "udp");
  ASSERT_TRUE(waitFor([&] { return !a.link->relayedAddress().empty() && !b.link->relayedAddress().empty(); }))
      << relay.log();
  EXPECT_EQ(a.link->transport(), "tcp");
  EXPECT_EQ(b.link->transport(), "tcp");
  EXPECT_GE(a.droppedToBlocked, 3) << "the Allocate went out over UDP first";
  EXPECT_EQ(a.link->server(), relay.address()) << "the relay the panel names stays the same";
  const std::string ra = a.link->relayedAddress(), rb = b.link->relayedAddress();

  a.link->setPeers({rb});
  b.link->setPeers({ra});
  ASSERT_TRUE(waitFor([&] { return channelFor(a, rb).channel != 0 && channelFor(b, ra).channel != 0; }))
      << relay.log();
  const auto toB = channelFor(a, rb), toA = channelFor(b, ra);
  EXPECT_NE(toB.relay, relay.address()) << "the engine's ChannelData goes to the link, not by UDP to the relay";
  EXPECT_EQ(toB.relay.rfind("127.0.0.1:", 0), 0u);

  // A program other than the engine cannot send through the allocation.
  auto intruder = platform::UdpSocket::bind(*platform::resolveUdpAddress("127.0.0.1:0"));
  ASSERT_TRUE(intruder);
  const auto send = [](Device& from, const wg::RelayChannel& c, const std::string& data, platform::UdpSocket* via) {
    auto framed = reach::encodeChannelData(c.channel, bytesOf(data));  // unpadded, as the engine sends
    return (via ? via : from.sock.get())->sendTo(*framed, *platform::resolveUdpAddress(c.relay));
  };
  // The first datagrams may go before the link has learned the engine's address or the relay
  // the other side's permission: sent until they arrive.
  ASSERT_TRUE(waitFor([&] {
    (void)send(a, toB, "intruder", intruder->get());
    (void)send(a, toB, "odd length", nullptr);
    return injectedFrom(b, ra, "odd length");
  })) << relay.log();
  ASSERT_TRUE(waitFor([&] {
    (void)send(b, toA, "back to a", nullptr);
    return injectedFrom(a, rb, "back to a");
  })) << relay.log();
  EXPECT_FALSE(injectedFrom(b, ra, "intruder"));
  (void)(*intruder)->close();

  // Given back over the connection when the relay is no longer wanted.
  a.link->configure("", "", "");
  EXPECT_EQ(a.link->transport(), "");
  ASSERT_TRUE(waitFor([&] { return channelFor(a, rb).channel == 0; }));
}

TEST(RelayLink, AUrlAskingForTcpNeverTriesUdp) {
  const std::string program = reach::testing::turnserverProgram();
  if (program.empty()) GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
  reach::testing::Coturn relay(program, "relay-link-tcp-url");
  ASSERT_TRUE(relay.started());
  Device a("a", {}, relay.address());
  auto ca = reach::testing::credentials("device-a");
  a.link->configure("turn:127.0.0.1:" + std::to_string(relay.port()) + "?transport=tcp", ca.username, ca.password);
  EXPECT_EQ(a.link->transport(), "tcp");
  ASSERT_TRUE(waitFor([&] { return !a.link->relayedAddress().empty(); })) << relay.log();
  EXPECT_EQ(a.droppedToBlocked, 0);
}

// A TCP forwarder to the relay whose connections the test can cut, as a relay restarting or a
// middlebox timing out would.
class CuttableForwarder {
 public:
  explicit CuttableForwarder(std::string to) : to_(std::move(to)) {
    listener_ = std::move(*platform::TcpListener::listen("127.0.0.1:0"));
    accepter_ = std::thread([this] {
      for (;;) {
        auto in = listener_->accept();
        if (!in) return;
        auto out = platform::TcpConn::dial(to_, 5s);
        if (!out) continue;
        std::shared_ptr<platform::TcpConn> a(std::move(*in)), b(std::move(*out));
        std::lock_guard lock(mu_);
        conns_.push_back(a);
        conns_.push_back(b);
        pumps_.emplace_back([a, b] { pump(*a, *b); });
        pumps_.emplace_back([a, b] { pump(*b, *a); });
      }
    });
  }
  ~CuttableForwarder() {
    listener_->shutdown();
    accepter_.join();
    cut();
    for (auto& t : pumps_) t.join();
    (void)listener_->close();
  }
  std::string address() const { return listener_->localAddress(); }
  void cut() {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->shutdown();
  }

 private:
  static void pump(platform::TcpConn& from, platform::TcpConn& to) {
    std::uint8_t buf[4096];
    for (;;) {
      auto n = from.read(buf);
      if (!n || *n == 0 || !to.write(std::span(buf, *n))) break;
    }
    from.shutdown();
    to.shutdown();
  }

  const std::string to_;
  std::unique_ptr<platform::TcpListener> listener_;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::shared_ptr<platform::TcpConn>> conns_;  // guarded by mu_
  std::vector<std::thread> pumps_;                         // guarded by mu_
};

// The connection breaking takes the allocation with it; the link dials again and allocates anew.
TEST(RelayLink, ABrokenConnectionToTheRelayIsMadeAgainWithANewAllocation) {
  const std::string program = reach::testing::turnserverProgram();
  if (program.empty()) GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
  reach::testing::Coturn relay(program, "relay-link-tcp-cut");
  ASSERT_TRUE(relay.started());
  CuttableForwarder forwarder(relay.address());
  RelayLinkOptions quick;
  quick.stream.backoffMin = 1s;  // long enough for the test to see the allocation gone
  Device a("a", quick);
  auto ca = reach::testing::credentials("device-a");
  a.link->configure("turn:" + forwarder.address() + "?transport=tcp", ca.username, ca.password);
  ASSERT_TRUE(waitFor([&] { return !a.link->relayedAddress().empty(); }, 20s)) << relay.log();
  forwarder.cut();
  ASSERT_TRUE(waitFor([&] { return a.link->relayedAddress().empty(); }));
  ASSERT_TRUE(waitFor([&] { return !a.link->relayedAddress().empty(); }, 20s)) << relay.log();
  EXPECT_EQ(a.link->transport(), "tcp");
}

TEST(RelayLink, NoTurnUrlOrNoCredentialsAllocateNothing) {
  std::atomic<int> sent{0};
  RelayLink link({[&](std::string_view, std::span<const std::uint8_t>) {
                    ++sent;
                    return Status{};
                  },
                  {}, {}, {}});
  for (auto [url, user, pass] : {std::tuple{"turn:127.0.0.1:3478", "", ""}, {"stun:127.0.0.1:3478", "u", "p"},
                                 {"turns:127.0.0.1:5349", "u", "p"},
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
