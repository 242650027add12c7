// Serves the panel handler on a loopback listener: a task per connection (an event stream keeps
// its task while its client stays), 5 seconds to read a request's headers, and a shutdown that
// waits a bounded time for requests in progress. Thread-safe: start once, then shutdown from
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace korvane::ui {

class Handler;

class PanelServer {
 public:
  PanelServer();
  ~PanelServer();  // shuts down and waits for every task
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  // Opens the listener on 127.0.0.1 with a port the system picks; answers the port.
  Result<int> listen();
  // Serves `handler` on a task of its own; `onError` gets a serving failure other than shutdown.
  void serve(std::shared_ptr<Handler> handler, std::function<void(const Error&)> onError = {});
  // "127.0.0.1:<port>".
  std::string address() const;
  // The server underneath, for benchmarks that put an answer of their own beside the panel's
  // (add routes before serve()).
  httplib::Server& raw() { return *server_; }

  // Stops accepting, ends the event streams and waits up to `limit` for requests in progress.
  // False when some were still running at the limit (they finish on their own; the destructor
  // waits for them).
  bool shutdown(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<httplib::Server> server_;
  std::shared_ptr<Handler> handler_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stopSent_{false};  // the server's stop() has been called while it ran

  std::mutex mu_;
  std::condition_variable done_;
  bool finished_ = false;  // guarded by mu_: the serving task has returned
};

}  // namespace korvane::ui
