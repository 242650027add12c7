#include "ui/server.h"

#include <httplib.h>

#include <cstdlib>
#include <list>

#include "platform/http.h"
#include "ui/handler.h"

namespace korvane::ui {
namespace {

constexpr std::uint64_t kOtherBodyLimit = 1 << 20;

// One thread per connection, so that event streams never starve other requests; finished
// threads are joined as new ones start, and all of them at shutdown.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    reapLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done});
  }
  void shutdown() override {
    std::list<Task> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.join();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
};

}  // namespace

PanelServer::PanelServer() : server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new ThreadPerConnection(); };
  // The time limit for reading a request; the panel sets no others of its own.
  server_->set_read_timeout(std::chrono::seconds(5));
  server_->set_keep_alive_timeout(5);
  // Small answers go out at once instead of waiting on the client's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  // The handler reads POST bodies itself, each to its own limit; a body on any other method is
  // read whole by the server, so it is refused when large.
  server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    const bool streamed = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
    const bool large = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > kOtherBodyLimit ||
                       req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    if (streamed || !large) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 413;
    res.set_content("request body too large\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  server_->set_default_headers({{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}});
  server_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      const std::string text = res.status == 404 ? "404 page not found" : platform::standardStatusText(res.status);
      res.set_content(text + "\n", "text/plain; charset=utf-8");
    }
  });
}

PanelServer::~PanelServer() {
  // The server only takes a stop once it is running: ask until the serving task has returned.
  while (!shutdown(std::chrono::milliseconds(50))) {
  }
  if (thread_.joinable()) thread_.join();
}

Result<int> PanelServer::listen() {
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return err("listen tcp 127.0.0.1:0: cannot open the listener");
  port_ = port;
  return port;
}

std::string PanelServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void PanelServer::serve(std::shared_ptr<Handler> handler, std::function<void(const Error&)> onError) {
  handler_ = handler;
  Handler* h = handler.get();
  server_->Get(".*", [h](const httplib::Request& req, httplib::Response& res) { h->ServeHTTP(req, res, nullptr); });
  const auto withBody = [h](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body) {
    h->ServeHTTP(req, res, &body);
  };
  server_->Post(".*", withBody);
  server_->Put(".*", withBody);
  server_->Patch(".*", withBody);
  server_->Delete(".*", withBody);
  server_->Options(".*", [h](const httplib::Request& req, httplib::Response& res) { h->ServeHTTP(req, res, nullptr); });
  thread_ = std::thread([this, onError = std::move(onError)] {
    const bool ok = server_->listen_after_bind();
    if (!ok && !stopping_.load() && onError) onError(Error("serving the panel stopped"));
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    done_.notify_all();
  });
}

bool PanelServer::shutdown(std::chrono::milliseconds limit) {
  stopping_.store(true);
  if (handler_) handler_->closeStreams();
  if (!thread_.joinable()) return true;
  const auto end = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  do {
    // A stop that comes before the serving task has started listening is not seen by the
    // server, so it is sent once the server runs; only once, since a second stop while requests
    // are still in progress trips the library's own assertion (the listener is already gone).
    lock.unlock();
    if (server_->is_running() && !stopSent_.exchange(true)) server_->stop();
    lock.lock();
    if (done_.wait_for(lock, std::chrono::milliseconds(20), [&] { return finished_; })) return true;
  } while (std::chrono::steady_clock::now() < end);
  return finished_;
}

}  // namespace korvane::ui
