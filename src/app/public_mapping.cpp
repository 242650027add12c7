#include "app/public_mapping.h"

#include <thread>

#include "platform/net.h"
#include "platform/udp.h"
#include "reach/server_url.h"

namespace korvane::app {
namespace {

using Clock = std::chrono::steady_clock;

// A probe is short: three requests a quarter of a second apart rather than the standard
// schedule's half minute, since a heartbeat waits for it and the next heartbeat asks again.
reach::TransactionOptions probeOptions(std::chrono::milliseconds limit) {
  reach::TransactionOptions o;
  o.rto = std::chrono::milliseconds(250);
  o.requests = 3;
  o.lastWait = 2;
  o.limit = limit;
  return o;
}

// The STUN server of a relay URL as "ip:port", or "".
std::string stunServer(const std::string& relayURL) {
  if (relayURL.empty()) return "";
  auto url = reach::parseServerUrl(relayURL);
  // Only plain UDP is asked here: the mapping of interest is the UDP one.
  if (!url || url->secure() || url->transport != reach::ServerTransport::udp) return "";
  return udpServerAddress(*url);
}

std::string answerOf(const reach::BindingTransaction& tx) {
  const auto& r = tx.result();
  return r && *r ? **r : std::string();
}

}  // namespace

std::string udpServerAddress(const reach::ServerUrl& url) {
  std::string ip = url.host;
  if (!url.ipv6Literal && !platform::resolveUdpAddress(ip + ":1")) {
    auto found = platform::lookupHost(ip);
    if (!found || found->empty()) return "";
    ip = found->front();
  }
  const bool v6 = ip.find(':') != std::string::npos;
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(url.port);
}

PublicMapping::PublicMapping(SendRaw sendRaw) : sendRaw_(std::move(sendRaw)) {}

void PublicMapping::received(std::span<const std::uint8_t> message, const std::string& from) {
  std::lock_guard lock(mu_);
  if (!waiting_ || from != server_) return;
  if (waiting_->receive(message)) answered_.notify_all();
}

std::string PublicMapping::probe(const std::string& relayURL, int listenPort, std::chrono::milliseconds limit) {
  const std::string server = stunServer(relayURL);
  if (server.empty() || listenPort <= 0 || listenPort > 65535) return "";
  std::lock_guard one(probeMu_);
  // The transaction's requests are collected under mu_ and sent after it is let go: sending
  // waits for the tunnel driver, which may be waiting for an engine thread in received().
  std::vector<std::vector<std::uint8_t>> outbox;
  reach::BindingTransaction tx(
      [&](std::span<const std::uint8_t> bytes) {
        outbox.emplace_back(bytes.begin(), bytes.end());
        return Status{};
      },
      probeOptions(limit));
  auto sendOutbox = [&](std::vector<std::vector<std::uint8_t>>& out) {
    for (const auto& d : out)
      if (!sendRaw_ || !sendRaw_(server, d)) return false;
    return true;
  };
  const auto end = Clock::now() + limit;
  std::vector<std::vector<std::uint8_t>> out;
  {
    std::lock_guard lock(mu_);
    waiting_ = &tx;
    server_ = server;
    tx.start(Clock::now());
    out.swap(outbox);
  }
  bool onTunnel = sendOutbox(out);
  while (onTunnel) {
    {
      std::unique_lock lock(mu_);
      if (tx.done() || Clock::now() >= end) break;
      answered_.wait_until(lock, std::min(tx.deadline(), end), [&] { return tx.done(); });
      if (tx.done()) break;
      tx.poll(Clock::now());
      out.clear();
      out.swap(outbox);
    }
    onTunnel = sendOutbox(out);
  }
  {
    std::lock_guard lock(mu_);
    waiting_ = nullptr;
    if (onTunnel || tx.done()) return answerOf(tx);
  }
  // No tunnel yet (the first connect registers before it comes up): the listen port is free.
  return probeOwnSocket(server, listenPort, limit);
}

std::string PublicMapping::probeOwnSocket(const std::string& server, int listenPort, std::chrono::milliseconds limit) {
  auto to = platform::resolveUdpAddress(server);
  const bool v6 = server.front() == '[';
  auto local = platform::resolveUdpAddress((v6 ? "[::]:" : "0.0.0.0:") + std::to_string(listenPort));
  if (!to || !local) return "";
  auto socket = platform::UdpSocket::bind(*local);
  if (!socket) return "";  // the port is taken: no answer rather than one for another port
  platform::UdpSocket& sock = **socket;
  reach::BindingTransaction tx([&](std::span<const std::uint8_t> bytes) { return sock.sendTo(bytes, *to); },
                               probeOptions(limit));
  std::mutex m;
  std::condition_variable cv;
  std::jthread reader([&] {
    std::uint8_t buf[1500];
    for (;;) {
      platform::UdpAddress from;
      auto n = sock.receiveFrom(buf, from);
      if (!n) return;  // shut down
      if (platform::udpAddressText(from) != server) continue;
      std::lock_guard lock(m);
      if (tx.receive(std::span(buf, *n))) cv.notify_all();
    }
  });
  const auto end = Clock::now() + limit;
  {
    std::unique_lock lock(m);
    tx.start(Clock::now());
    while (!tx.done() && Clock::now() < end) {
      tx.poll(Clock::now());
      if (tx.done()) break;
      cv.wait_until(lock, std::min(tx.deadline(), end));
    }
  }
  sock.shutdown();
  reader.join();
  (void)sock.close();
  return answerOf(tx);
}

}  // namespace korvane::app
