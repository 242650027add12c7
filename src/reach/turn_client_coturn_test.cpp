// TurnClient against a real relay: coturn on loopback (skipped, with the reason, where it is
// not installed), configured from a private file so that its secret never shows in a process
// list. Three clients on their own UDP sockets allocate, permit each other, and two of them
// bind channels and exchange datagrams both ways; the third has only a permission and gets a
// Data indication. coturn runs beside the Linux tests only, so the Windows build leaves this out.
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

}  // namespace
}  // namespace korvane::reach
#endif
