// Test helpers for the responder's tests: DNS query bytes and a loopback UDP client whose
// receive gives up (fails the test instead of hanging) when no reply ever comes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/udp.h"

namespace korvane::meshdns::testing {

using Bytes = std::vector<std::uint8_t>;

inline void putU16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// A name in wire form, each "."-separated part one label, the bytes as given.
inline Bytes wireName(std::string_view name) {
  Bytes out;
  std::size_t start = 0;
  while (!name.empty() && start <= name.size()) {
    const auto dot = name.find('.', start);
    const auto end = dot == std::string_view::npos ? name.size() : dot;
    out.push_back(static_cast<std::uint8_t>(end - start));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
               name.begin() + static_cast<std::ptrdiff_t>(end));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

struct QuerySpec {
  std::uint16_t id = 0x1234;
  std::uint16_t flags = 0x0100;  // a standard query with recursion desired, as stub resolvers send
  std::uint16_t qdcount = 1;
  std::uint16_t arcount = 0;
  std::uint16_t type = 1;
  std::uint16_t qclass = 1;
};

inline Bytes query(std::string_view name, const QuerySpec& q = {}) {
  Bytes b;
  putU16(b, q.id);
  putU16(b, q.flags);
  putU16(b, q.qdcount);
  putU16(b, 0);
  putU16(b, 0);
  putU16(b, q.arcount);
  const Bytes n = wireName(name);
  b.insert(b.end(), n.begin(), n.end());
  putU16(b, q.type);
  putU16(b, q.qclass);
  return b;
}

inline std::uint16_t idOf(const Bytes& message) {
  return static_cast<std::uint16_t>(message.at(0) << 8 | message.at(1));
}

// A UDP socket on 127.0.0.1 talking to one server address, for one short test: after two
// minutes its receives give up.
class Client {
 public:
  explicit Client(const std::string& server) {
    auto local = platform::resolveUdpAddress("127.0.0.1:0");
    EXPECT_TRUE(local.has_value());
    auto bound = platform::UdpSocket::bind(*local);
    EXPECT_TRUE(bound.has_value()) << bound.error().message();
    socket_ = std::move(*bound);
    auto to = platform::resolveUdpAddress(server);
    EXPECT_TRUE(to.has_value()) << server;
    server_ = *to;
    // A reply that never comes must fail the test, not hang it. A plain flag and
    // condition_variable, not a stop_token wait: with GCC 12's libstdc++ on Windows the
    // stop_callback inside condition_variable_any can miss its wake-up and hang the join.
    guard_ = std::jthread([this] {
      std::unique_lock lock(guardMu_);
      if (!guardCv_.wait_for(lock, std::chrono::seconds(120), [this] { return done_; })) {
        socket_->shutdown();
      }
    });
  }
  ~Client() {
    {
      std::lock_guard lock(guardMu_);
      done_ = true;
    }
    guardCv_.notify_all();
    guard_.join();
  }

  void send(const Bytes& message) {
    auto sent = socket_->sendTo(message, server_);
    EXPECT_TRUE(sent.has_value()) << sent.error().message();
  }

  // The next datagram, or nullopt when the wait was given up.
  std::optional<Bytes> receive() {
    Bytes buffer(65536);
    platform::UdpAddress from;
    auto n = socket_->receiveFrom(buffer, from);
    if (!n) return std::nullopt;
    buffer.resize(*n);
    return buffer;
  }

  std::optional<Bytes> exchange(const Bytes& message) {
    send(message);
    return receive();
  }

 private:
  std::unique_ptr<platform::UdpSocket> socket_;
  platform::UdpAddress server_;
  // Guarded by guardMu_: set when the client goes away, so the guard stops waiting.
  std::mutex guardMu_;
  std::condition_variable guardCv_;
  bool done_ = false;
  std::jthread guard_;
};

}  // namespace korvane::meshdns::testing
