// Serves the panel handler on a loopback listener. A request gate (platform/request_gate.h)
// accepts only this user's connections and gathers request heads under size, line and time
// caps in one loop; a complete head goes to a small bounded pool of workers (an event stream
// keeps its worker while its client stays, up to a cap of streams). Shutdown waits a bounded
// time for requests in progress. Thread-safe: start once, then shutdown from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/request_gate.h"

namespace httplib {
class Server;
}

namespace korvane::ui {

class Handler;
class PanelHttp;

struct PanelServerLimits {
  std::size_t workers = 64;         // threads that run requests
  std::size_t queued = 64;          // complete requests waiting for a worker
  std::size_t streams = 56;         // event streams (one per open page); fewer than workers, so requests still run
  std::size_t maxWaiting = 0;       // unfinished heads held; 0: from the descriptor limit
  platform::OwnerCheck owner;       // none: the system's answer (peerIsSameUser)
  std::chrono::milliseconds headDeadline{5000};
};

class PanelServer {
 public:
  explicit PanelServer(PanelServerLimits limits = {});
  ~PanelServer();  // shuts down and waits for every task
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  // Opens the listener on 127.0.0.1 with a port the system picks; answers the port. Raises the
  // process's soft descriptor limit to its hard limit first.
  Result<int> listen();
  // Serves `handler` on a task of its own; `onError` gets a serving failure other than shutdown;
  // `log` gets refusals of connections (never request contents); none: the program's log.
  void serve(std::shared_ptr<Handler> handler, std::function<void(const Error&)> onError = {},
             std::function<void(const std::string&)> log = {});
  // "127.0.0.1:<port>".
  std::string address() const;
  // The server underneath, for benchmarks that put an answer of their own beside the panel's
  // (add routes before serve()).
  httplib::Server& raw();

  // Stops accepting, ends the event streams and waits up to `limit` for requests in progress.
  // False when some were still running at the limit (they finish on their own; the destructor
  // waits for them).
  bool shutdown(std::chrono::milliseconds limit);

  // For tests: threads started for requests, and those running one now.
  std::size_t workerThreads() const;
  std::size_t busyWorkers() const;
  std::size_t waitingHeads() const;

 private:
  void work();
  void serveOne(std::unique_ptr<platform::GateConn> conn);

  const PanelServerLimits limits_;
  std::unique_ptr<PanelHttp> server_;
  std::unique_ptr<platform::RequestGate> gate_;
  std::shared_ptr<Handler> handler_;
  std::function<void(const std::string&)> log_;
  int port_ = 0;
  std::thread loop_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_: the workers, their queue and what they are doing; the loop's end.
  std::vector<std::thread> workers_;
  std::deque<std::unique_ptr<platform::GateConn>> queue_;
  std::size_t idle_ = 0;
  std::size_t busy_ = 0;
  bool loopDone_ = true;
};

}  // namespace korvane::ui
