#include "app/public_mapping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/udp.h"
#include "reach/stun.h"

namespace korvane::app {
namespace {

using namespace std::chrono_literals;

// A UDP socket on loopback, receiving on a thread of its own until the fixture goes.
struct LoopbackUdp {
  explicit LoopbackUdp(const std::string& at = "127.0.0.1:0") {
    auto s = platform::UdpSocket::bind(*platform::resolveUdpAddress(at));
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    if (s) sock = std::move(*s);
  }
  ~LoopbackUdp() {
    if (!sock) return;
    sock->shutdown();
    if (reader.joinable()) reader.join();
    (void)sock->close();
  }
  template <class F>
  void onEach(F f) {
    reader = std::thread([this, f] {
      std::uint8_t buf[1500];
      platform::UdpAddress from;
      for (;;) {
        auto n = sock->receiveFrom(buf, from);
        if (!n) return;
        f(std::span<const std::uint8_t>(buf, *n), from);
      }
    });
  }
  int port() const { return std::stoi(sock->localAddress().substr(sock->localAddress().rfind(':') + 1)); }
  std::unique_ptr<platform::UdpSocket> sock;
  std::thread reader;
};

// A STUN server that answers every Binding request with the address it came from, unless told
// to keep silent.
struct StunServer : LoopbackUdp {
  StunServer() {
    onEach([this](std::span<const std::uint8_t> d, const platform::UdpAddress& from) {
      ++requests;
      auto m = reach::decodeStun(d);
      if (silent || !m || m->method != reach::method::binding || m->cls != reach::StunClass::request) return;
      reach::StunBuilder b(reach::method::binding, reach::StunClass::success, m->transactionId);
      b.addXorAddress(reach::attr::xorMappedAddress, *reach::parseTransportAddress(platform::udpAddressText(from)));
      (void)sock->sendTo(*b.finish({}, true), from);
    });
  }
  std::string url() const { return "turn:127.0.0.1:" + std::to_string(port()) + "?transport=udp"; }
  std::atomic<bool> silent{false};
  std::atomic<int> requests{0};
};

int freeUdpPort() { return LoopbackUdp().port(); }

TEST(PublicMapping, WithoutATunnelTheListenPortAsksItself) {
  StunServer server;
  PublicMapping mapping([](std::string_view, std::span<const std::uint8_t>) { return Status(err("no tunnel")); });
  const int port = freeUdpPort();
  EXPECT_EQ(mapping.probe(server.url(), port), "127.0.0.1:" + std::to_string(port));

  // The port held by somebody else: no answer at all rather than another port's mapping.
  LoopbackUdp holder("0.0.0.0:" + std::to_string(port));
  EXPECT_EQ(mapping.probe(server.url(), port), "");
}

TEST(PublicMapping, ARunningTunnelAsksFromItsOwnSocket) {
  StunServer server;
  // Stands for the engine's socket: what it sends leaves from its port, and what comes back
  // reaches the mapping the way the tunnel's STUN handler hands it on.
  LoopbackUdp tunnel;
  std::shared_ptr<PublicMapping> mapping = std::make_shared<PublicMapping>(
      [&](std::string_view to, std::span<const std::uint8_t> d) { return tunnel.sock->sendTo(d, *platform::resolveUdpAddress(to)); });
  tunnel.onEach([&](std::span<const std::uint8_t> d, const platform::UdpAddress& from) {
    mapping->received(d, platform::udpAddressText(from));
  });
  const int listenPort = freeUdpPort();
  EXPECT_EQ(mapping->probe(server.url(), listenPort), "127.0.0.1:" + std::to_string(tunnel.port()))
      << "the tunnel's own port, not the configured one";

  // A silent server: the probe ends at its limit with nothing, and asked more than once.
  server.silent = true;
  const int before = server.requests;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mapping->probe(server.url(), listenPort, 600ms), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_GE(server.requests - before, 2);
}

TEST(PublicMapping, NoStunServerNoProbe) {
  std::atomic<int> sent{0};
  PublicMapping mapping([&](std::string_view, std::span<const std::uint8_t>) {
    ++sent;
    return Status{};
  });
  for (const char* url : {"", "https://relay.example", "turns:127.0.0.1:5349", "turn:127.0.0.1:3478?transport=tcp",
                          "turn:", "not a url"})
    EXPECT_EQ(mapping.probe(url, 51820, 300ms), "") << url;
  EXPECT_EQ(mapping.probe("stun:127.0.0.1:3478", 0, 300ms), "") << "no listen port";
  EXPECT_EQ(sent, 0);
}

}  // namespace
}  // namespace korvane::app
