// A cpp-httplib server on 127.0.0.1 and a port chosen by the system, running on its own thread
// for the length of one test. Portable, for the platform tests.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace korvane::platform::testing {

class LoopbackServer {
 public:
  // Register handlers on server() first, then call start().
  httplib::Server& server() { return server_; }

  // Returns false when no port could be bound.
  bool start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing until the accept loop runs, so a test ending at once would hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  ~LoopbackServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace korvane::platform::testing
