// For tests: a real loopback connection (listener, client and the accepted end) and the ends of
// an accepted connection as the socket-owner check takes them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/socket_owner.h"
#include "platform/tcp.h"

namespace korvane::platform::testing {

struct LoopbackPair {
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<TcpConn> client;
  std::unique_ptr<TcpConn> accepted;
};

inline LoopbackPair loopbackPair() {
  LoopbackPair p;
  auto listener = TcpListener::listen("127.0.0.1:0");
  EXPECT_TRUE(listener.has_value());
  if (!listener) return p;
  p.listener = std::move(*listener);
  auto client = TcpConn::dial(p.listener->localAddress(), std::chrono::seconds(10));
  EXPECT_TRUE(client.has_value());
  if (!client) return p;
  p.client = std::move(*client);
  auto accepted = p.listener->accept();
  EXPECT_TRUE(accepted.has_value());
  if (accepted) p.accepted = std::move(*accepted);
  return p;
}

inline TcpEnds endsOf(const TcpConn& accepted) {
  const auto split = [](const std::string& a, std::string& ip, int& port) {
    const auto colon = a.rfind(':');
    ip = a.substr(0, colon);
    port = std::stoi(a.substr(colon + 1));
  };
  TcpEnds e;
  split(accepted.localAddress(), e.localIp, e.localPort);
  split(accepted.remoteAddress(), e.remoteIp, e.remotePort);
  return e;
}

}  // namespace korvane::platform::testing
