// TurnClient against a real relay: coturn on loopback (skipped, with the reason, where it is
// not installed), configured from a private file so that its secret never shows in a process
// list. Three clients on their own UDP sockets allocate, permit each other, and two of them
// bind channels and exchange datagrams both ways; the third has only a permission and gets a
// Data indication. Two more do the same over TCP connections to the relay, and lose their
// allocations when it goes. coturn runs beside the Linux tests only, so the Windows build
// leaves this out.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/encoding.h"
#include "reach/channel_data.h"
#include "reach/relay_stream.h"
#include "reach/testing/coturn.h"
#include "reach/turn_client.h"

namespace korvane::reach {
namespace {

using testing::Coturn;
using testing::credentials;

using Bytes = std::vector<std::uint8_t>;
using Clock = TurnClient::Clock;
using namespace std::chrono_literals;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A non-blocking UDP socket on 127.0.0.1, read by the test's own loop.
struct Udp {
  Udp() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return;
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    port = ntohs(bound.sin_port);
  }
  ~Udp() {
    if (fd >= 0) ::close(fd);
  }
  Status sendTo(std::span<const std::uint8_t> bytes, std::uint16_t to) const {
    const sockaddr_in a = loopback(to);
    if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) {
      return err("sendto: " + std::string(std::strerror(errno)));
    }
    return {};
  }
  int fd = -1;
  std::uint16_t port = 0;
};

// One device: its socket to the relay, its client, and what reached it from peers.
struct Device {
  Device(std::uint16_t relayPort, std::string_view name)
      : relayPort(relayPort),
        client([this](std::span<const std::uint8_t> b) { return socket.sendTo(b, this->relayPort); },
               credentials(name)) {
    client.onData([this](const TransportAddress& peer, std::span<const std::uint8_t> data) {
      received.push_back({peer, Bytes(data.begin(), data.end())});
    });
  }
  // Sends `data` to `peer` through the relay, on the peer's channel.
  Status sendOnChannel(const TransportAddress& peer, const Bytes& data) {
    for (const auto& c : client.channels()) {
      if (c.peer == peer) {
        auto framed = encodeChannelData(c.channel, data);
        if (!framed) return err(framed.error());
        return socket.sendTo(*framed, relayPort);
      }
    }
    return err("no channel for " + peer.text());
  }

  Udp socket;
  std::uint16_t relayPort;
  TurnClient client;
  std::vector<std::pair<TransportAddress, Bytes>> received;
};

// Drives the devices as their owners would (each socket read as it becomes readable, poll()
// at each client's deadline) until `done` holds or the limit passes.
bool pumpUntil(const std::vector<Device*>& devices, const std::function<bool()>& done,
               std::chrono::seconds limit = 20s) {
  const auto until = Clock::now() + limit;
  std::vector<pollfd> fds;
  for (auto* d : devices) fds.push_back({d->socket.fd, POLLIN, 0});
  Bytes buf(65536);
  while (!done()) {
    auto now = Clock::now();
    if (now >= until) return false;
    auto next = until;
    for (auto* d : devices) next = std::min(next, d->client.deadline());
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(next - now, Clock::duration(0)));
    ::poll(fds.data(), fds.size(), static_cast<int>(std::min<std::int64_t>(wait.count(), 1000)));
    now = Clock::now();
    for (std::size_t i = 0; i < devices.size(); ++i) {
      for (;;) {
        const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
        if (n < 0) break;
        devices[i]->client.receive(std::span(buf.data(), static_cast<std::size_t>(n)), now);
      }
      if (devices[i]->client.deadline() <= now) devices[i]->client.poll(now);
    }
  }
  return true;
}

TEST(TurnClientCoturn, TwoDevicesTalkThroughChannelsAndAThirdGetsADataIndication) {
  const std::string program = testing::turnserverProgram();
  if (program.empty()) GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
  Coturn relay(program, "turn-client");
  ASSERT_TRUE(relay.started());

  Device a(relay.port(), "device-a");
  Device b(relay.port(), "device-b");
  Device c(relay.port(), "device-c");
  ASSERT_TRUE(a.socket.port && b.socket.port && c.socket.port);
  const std::vector<Device*> all = {&a, &b, &c};
  for (auto* d : all) d->client.start(Clock::now());
  const auto allocated = [&] {
    return std::all_of(all.begin(), all.end(), [](Device* d) { return d->client.state() == TurnState::allocated; });
  };
  ASSERT_TRUE(pumpUntil(all, allocated)) << (a.client.failure() ? a.client.failure()->message : "")
                                         << "\ncoturn's log:\n" << relay.log();
  for (auto* d : all) {
    EXPECT_EQ(d->client.relayedAddress()->ipText(), "127.0.0.1");
    // No NAT on loopback: the relay sees the socket's own address.
    EXPECT_EQ(d->client.mappedAddress()->text(), "127.0.0.1:" + std::to_string(d->socket.port));
    EXPECT_GT(d->client.lifetime().count(), 0);
    EXPECT_TRUE(d->client.takeChanged());
  }
  const TransportAddress ra = *a.client.relayedAddress();
  const TransportAddress rb = *b.client.relayedAddress();
  const TransportAddress rc = *c.client.relayedAddress();

  // A peer's datagrams reach the relay from the peer's own relayed address.
  a.client.setPeers({rb, rc}, Clock::now());
  b.client.setPeers({ra}, Clock::now());
  c.client.setPeers({ra}, Clock::now());
  ASSERT_TRUE(a.client.bind(rb, Clock::now()));
  ASSERT_TRUE(b.client.bind(ra, Clock::now()));
  ASSERT_TRUE(pumpUntil(all, [&] { return a.client.channels().size() == 1 && b.client.channels().size() == 1; }))
      << "coturn's log:\n" << relay.log();
  EXPECT_TRUE(a.client.takeChanged());
  EXPECT_TRUE(b.client.takeChanged());

  // Both ways through the channels. The first datagram may beat the other side's permission
  // to the relay, so each is sent until it arrives.
  const auto exchange = [&](Device& from, Device& to, const TransportAddress& toRelayed,
                            const TransportAddress& fromRelayed, const Bytes& data) {
    const auto arrived = [&] {
      return std::any_of(to.received.begin(), to.received.end(),
                         [&](const auto& r) { return r.first == fromRelayed && r.second == data; });
    };
    for (int attempt = 0; attempt < 20 && !arrived(); ++attempt) {
      EXPECT_TRUE(from.sendOnChannel(toRelayed, data));
      pumpUntil(all, arrived, 1s);
    }
    return arrived();
  };
  EXPECT_TRUE(exchange(a, b, rb, ra, Bytes{'p', 'i', 'n', 'g'})) << "coturn's log:\n" << relay.log();
  EXPECT_TRUE(exchange(b, a, ra, rb, Bytes{'p', 'o', 'n', 'g', '!'})) << "coturn's log:\n" << relay.log();

  // c has a permission for a but no channel: a's Send indication arrives as a Data indication.
  const Bytes indicated = {'d', 'a', 't', 'a'};
  const auto atC = [&] {
    return std::any_of(c.received.begin(), c.received.end(),
                       [&](const auto& r) { return r.first == ra && r.second == indicated; });
  };
  for (int attempt = 0; attempt < 20 && !atC(); ++attempt) {
    auto sent = sendIndication(newTransactionId(), rc, indicated);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(a.socket.sendTo(*sent, relay.port()));
    pumpUntil(all, atC, 1s);
  }
  EXPECT_TRUE(atC()) << "coturn's log:\n" << relay.log();
  EXPECT_TRUE(c.client.channels().empty());

  // Released: the relay answers well before the requests would time out.
  for (auto* d : all) d->client.release(Clock::now());
  EXPECT_TRUE(pumpUntil(
      all,
      [&] {
        return std::all_of(all.begin(), all.end(), [](Device* d) { return d->client.state() == TurnState::idle; });
      },
      10s));
}

// One device over a TCP connection to the relay: what the connection's thread hands over is
// queued and fed to the client on the test's thread, as the relay link does.
struct TcpDevice {
  TcpDevice(const std::string& relay, std::string_view name)
      : client([this](std::span<const std::uint8_t> b) { return stream->write(b); }, credentials(name), streamed()) {
    client.onData([this](const TransportAddress& peer, std::span<const std::uint8_t> data) {
      received.push_back({peer, Bytes(data.begin(), data.end())});
    });
    RelayStream::Handlers h;
    h.connected = [this] { push([&] { ++connects; }); };
    h.frame = [this](std::span<const std::uint8_t> f) { push([&] { frames.emplace_back(f.begin(), f.end()); }); };
    h.lost = [this](const Error& e) { push([&] { lost.push_back(e.message()); }); };
    stream = std::make_unique<RelayStream>(relay, std::move(h));
  }
  static TurnOptions streamed() {
    TurnOptions o;
    o.stream = true;
    return o;
  }
  template <class F>
  void push(F f) {
    std::lock_guard lock(mu);
    f();
  }
  // Hands the client what arrived and what happened to the connection since the last turn.
  void turn() {
    std::vector<Bytes> got;
    int connected = 0;
    std::vector<std::string> gone;
    {
      std::lock_guard lock(mu);
      got.swap(frames);
      connected = connects - started;
      started = connects;
      gone.swap(lost);
    }
    const auto now = Clock::now();
    for (const auto& why : gone) {
      client.transportLost(why, now);
      lostSeen.push_back(why);
    }
    if (connected > 0) client.start(now);
    for (const auto& f : got) client.receive(f, now);
    if (client.deadline() <= now) client.poll(now);
  }
  Status sendOnChannel(const TransportAddress& peer, const Bytes& data) {
    for (const auto& c : client.channels()) {
      if (c.peer == peer) {
        auto framed = encodeChannelData(c.channel, data, true);
        if (!framed) return err(framed.error());
        return stream->write(*framed);
      }
    }
    return err("no channel for " + peer.text());
  }

  TurnClient client;
  std::unique_ptr<RelayStream> stream;
  std::mutex mu;
  int connects = 0;  // guarded by mu
  std::vector<Bytes> frames;  // guarded by mu
  std::vector<std::string> lost;  // guarded by mu
  int started = 0;
  std::vector<std::string> lostSeen;
  std::vector<std::pair<TransportAddress, Bytes>> received;
};

bool turnUntil(const std::vector<TcpDevice*>& devices, const std::function<bool()>& done,
               std::chrono::seconds limit = 20s) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    for (auto* d : devices) d->turn();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(TurnClientCoturn, OverTcpTwoDevicesAllocateBindAndTalkAndLoseTheAllocationWithTheConnection) {
  const std::string program = testing::turnserverProgram();
  if (program.empty()) GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
  auto relay = std::make_unique<Coturn>(program, "turn-client-tcp");
  ASSERT_TRUE(relay->started());

  TcpDevice a(relay->address(), "device-a");
  TcpDevice b(relay->address(), "device-b");
  const std::vector<TcpDevice*> all = {&a, &b};
  ASSERT_TRUE(turnUntil(all, [&] {
    return a.client.state() == TurnState::allocated && b.client.state() == TurnState::allocated;
  })) << (a.client.failure() ? a.client.failure()->message : "")
      << "\ncoturn's log:\n" << relay->log();
  const TransportAddress ra = *a.client.relayedAddress();
  const TransportAddress rb = *b.client.relayedAddress();
  EXPECT_EQ(ra.ipText(), "127.0.0.1");
  EXPECT_NE(ra, rb);

  // Each lets the other in and binds a channel to the other's relayed address: every byte of
  // either goes over its own connection.
  a.client.setPeers({rb}, Clock::now());
  b.client.setPeers({ra}, Clock::now());
  ASSERT_TRUE(a.client.bind(rb, Clock::now()));
  ASSERT_TRUE(b.client.bind(ra, Clock::now()));
  ASSERT_TRUE(turnUntil(all, [&] { return a.client.channels().size() == 1 && b.client.channels().size() == 1; }))
      << "coturn's log:\n" << relay->log();

  const auto exchange = [&](TcpDevice& from, TcpDevice& to, const TransportAddress& toRelayed,
                            const TransportAddress& fromRelayed, const Bytes& data) {
    const auto arrived = [&] {
      return std::any_of(to.received.begin(), to.received.end(),
                         [&](const auto& r) { return r.first == fromRelayed && r.second == data; });
    };
    for (int attempt = 0; attempt < 20 && !arrived(); ++attempt) {
      EXPECT_TRUE(from.sendOnChannel(toRelayed, data));
      turnUntil(all, arrived, 1s);
    }
    return arrived();
  };
  // Odd lengths: the padding a stream needs is added and taken off again.
  EXPECT_TRUE(exchange(a, b, rb, ra, Bytes{'p', 'i', 'n', 'g', '1'})) << "coturn's log:\n" << relay->log();
  EXPECT_TRUE(exchange(b, a, ra, rb, Bytes{'p', 'o', 'n', 'g', '!', '?', '~'})) << "coturn's log:\n" << relay->log();
  EXPECT_EQ(a.client.dropped(), 0);
  EXPECT_EQ(b.client.dropped(), 0);

  const std::string address = relay->address();
  // The relay goes: the allocations go with the connections, and the clients say why and wait
  // for a new connection rather than sending into the void.
  relay.reset();
  ASSERT_TRUE(turnUntil(all, [&] {
    return a.client.state() == TurnState::failed && b.client.state() == TurnState::failed;
  }));
  for (auto* d : all) {
    EXPECT_FALSE(d->client.relayedAddress());
    EXPECT_TRUE(d->client.channels().empty());
    ASSERT_TRUE(d->client.failure());
    // Closed or reset, as the relay's end of it goes.
    EXPECT_NE(d->client.failure()->message.find("relay stream: " + address), std::string::npos)
        << d->client.failure()->message;
    EXPECT_EQ(d->client.deadline(), Clock::time_point::max());
  }
}

}  // namespace
}  // namespace korvane::reach
#endif
