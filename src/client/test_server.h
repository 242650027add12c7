// A loopback HTTP server for the control-plane client's tests, on 127.0.0.1 and a port the
// system picks, serving on its own thread until the object is destroyed.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <thread>

namespace korvane::client::testing {

class LoopbackServer {
 public:
  LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() { stop(); }

  // Register handlers on server() first, then start().
  httplib::Server& server() { return server_; }

  void start() {
    // Clients keep connections open; a short keep-alive lets stop() end without waiting on them.
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // The socket already listens, so clients may connect before the thread accepts.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  void stop() {
    if (!thread_.joinable()) return;
    // stop() is a no-op until the accept loop runs; wait for it so the thread always ends.
    while (!server_.is_running()) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace korvane::client::testing
