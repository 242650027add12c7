#include "ui/server.h"

#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/log.h"
#include "platform/http.h"
#include "platform/socket_owner.h"
#include "ui/handler.h"

namespace korvane::ui {

// The library's request processing, fed by the gate's connections instead of its own sockets.
class PanelHttp final : public httplib::Server {
 public:
  using httplib::Server::process_request;

  // The library writes an answer's content provider only while its own listening socket is
  // set, and takes an unset one for "shutting down". The gate holds the real listener, so a mark
  // stands in for it while serving; nothing of the library's closes it, since the library's own
  // listen and stop are never used here.
  void serving(bool on) { svr_sock_ = on ? static_cast<socket_t>(kServingMark) : INVALID_SOCKET; }

 private:
  static constexpr int kServingMark = std::numeric_limits<int>::max();
};

namespace {

constexpr std::uint64_t kOtherBodyLimit = 1 << 20;
// A request head the panel's own page never comes near; headers beyond it are refused unread.
constexpr std::size_t kHeadBytes = 16 * 1024;
constexpr std::size_t kHeaderLines = 64;
constexpr std::size_t kMostWaiting = 1024;
constexpr auto kIoTimeout = std::chrono::seconds(5);
constexpr auto kKeepAlive = std::chrono::seconds(5);
// Read away after an answer so that the connection can carry the next request.
constexpr std::uint64_t kUnreadBodyLimit = 64 * 1024;

// On every answer, the library's and the gate's alike: no sniffing, no caching, and never
// shown inside another page's frame (a framed panel can be clicked by the framing page).
const httplib::Headers& panelHeaders() {
  static const httplib::Headers headers = {{"X-Content-Type-Options", "nosniff"},
                                           {"Cache-Control", "no-store"},
                                           {"Content-Security-Policy", "frame-ancestors 'none'"},
                                           {"X-Frame-Options", "DENY"}};
  return headers;
}

// A whole answer for connections refused before any request is parsed.
std::string rawAnswer(int status, const std::string& text) {
  const std::string body = text + "\n";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + platform::standardStatusText(status) + "\r\n";
  for (const auto& [name, value] : panelHeaders()) out += name + ": " + value + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

class GateStream final : public httplib::Stream {
 public:
  explicit GateStream(platform::GateConn& c) : c_(c) {}
  bool is_readable() const override { return c_.readable(); }
  bool is_writable() const override { return c_.writable(); }
  ssize_t read(char* ptr, size_t size) override { return c_.read(ptr, size); }
  ssize_t write(const char* ptr, size_t size) override { return c_.write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.ends().remoteIp;
    port = c_.ends().remotePort;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.ends().localIp;
    port = c_.ends().localPort;
  }
  socket_t socket() const override { return static_cast<socket_t>(c_.handle()); }

 private:
  platform::GateConn& c_;
};

bool isEventStream(const std::string& path) { return path.ends_with("/api/events"); }

}  // namespace

PanelServer::PanelServer(PanelServerLimits limits) : limits_(std::move(limits)), server_(std::make_unique<PanelHttp>()) {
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
  server_->set_default_headers(panelHeaders());
  server_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      const std::string text = res.status == 404 ? "404 page not found" : platform::standardStatusText(res.status);
      res.set_content(text + "\n", "text/plain; charset=utf-8");
    }
  });
}

PanelServer::~PanelServer() {
  while (!shutdown(std::chrono::milliseconds(50))) {
  }
  if (loop_.joinable()) loop_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

Result<int> PanelServer::listen() {
  const std::uint64_t files = platform::raiseOpenFileLimit();
  platform::GateLimits g;
  g.maxHeadBytes = kHeadBytes;
  g.maxHeaderLines = kHeaderLines;
  g.headDeadline = limits_.headDeadline;
  g.idleLimit = kKeepAlive;
  g.ioTimeout = kIoTimeout;
  // Room for the rest of the program: a quarter of the descriptors at most wait on heads.
  g.maxWaiting = limits_.maxWaiting != 0 ? limits_.maxWaiting
                 : files == 0            ? kMostWaiting
                                         : static_cast<std::size_t>(std::clamp<std::uint64_t>(files / 4, 8, kMostWaiting));
  g.tooLargeAnswer = rawAnswer(431, "request header fields too large");
  platform::OwnerCheck owner = limits_.owner;
  if (!owner && !platform::socketOwnersKnown()) {
    // Wine lists every socket without its owning process, so the check would shut out the
    // user too. Real Windows and Linux always name the owner and are always checked.
    logLine("panel: this system does not name the owner of a connection; the panel relies on its token alone");
    owner = [](const platform::TcpEnds&) -> Result<bool> { return true; };
  }
  auto gate = platform::RequestGate::listen("127.0.0.1", 0, std::move(g), std::move(owner),
                                            [this](const std::string& line) {
                                              if (log_) {
                                                log_(line);
                                              } else {
                                                logLine(line);
                                              }
                                            });
  if (!gate) return err("listen tcp 127.0.0.1:0: " + gate.error().message());
  gate_ = std::move(*gate);
  port_ = gate_->port();
  return port_;
}

std::string PanelServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

httplib::Server& PanelServer::raw() { return *server_; }

void PanelServer::serve(std::shared_ptr<Handler> handler, std::function<void(const Error&)> onError,
                        std::function<void(const std::string&)> log) {
  handler_ = handler;
  log_ = std::move(log);
  Handler* h = handler.get();
  const std::size_t streams = limits_.streams;
  server_->Get(".*", [h, streams](const httplib::Request& req, httplib::Response& res) {
    // Each stream holds a worker for as long as its page is open: past the cap a new one is
    // refused (the page retries) so that the other requests always find a worker.
    if (isEventStream(req.path) && static_cast<std::size_t>(h->activeStreams()) >= streams) {
      res.status = 503;
      res.set_content("too many event streams\n", "text/plain; charset=utf-8");
      return;
    }
    h->ServeHTTP(req, res, nullptr);
  });
  const auto withBody = [h](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body) {
    h->ServeHTTP(req, res, &body);
  };
  server_->Post(".*", withBody);
  server_->Put(".*", withBody);
  server_->Patch(".*", withBody);
  server_->Delete(".*", withBody);
  server_->Options(".*", [h](const httplib::Request& req, httplib::Response& res) { h->ServeHTTP(req, res, nullptr); });
  if (!gate_) {
    if (onError) onError(Error("serving the panel stopped: no listener"));
    return;
  }
  {
    std::lock_guard lock(mu_);
    loopDone_ = false;
  }
  server_->serving(true);
  loop_ = std::thread([this, onError = std::move(onError)] {
    auto st = gate_->run([this](std::unique_ptr<platform::GateConn> conn) {
      std::unique_lock lock(mu_);
      // Every worker busy and the queue full: the newcomer's connection closes unanswered, since
      // an answer could wait on its socket and this task serves everyone's heads.
      if (queue_.size() >= limits_.queued) return;
      queue_.push_back(std::move(conn));
      if (idle_ == 0 && workers_.size() < limits_.workers) {
        workers_.emplace_back([this] { work(); });
      } else {
        changed_.notify_one();
      }
    });
    if (!st && !stopping_.load() && onError) onError(wrap(st.error(), "serving the panel stopped: "));
    {
      std::lock_guard lock(mu_);
      loopDone_ = true;
    }
    changed_.notify_all();
  });
}

void PanelServer::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    changed_.wait(lock, [&] { return !queue_.empty() || stopping_.load(); });
    --idle_;
    if (queue_.empty()) return;
    auto conn = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    serveOne(std::move(conn));
    lock.lock();
    --busy_;
    changed_.notify_all();
  }
}

void PanelServer::serveOne(std::unique_ptr<platform::GateConn> conn) {
  if (stopping_.load()) return;
  GateStream stream(*conn);
  bool closed = false;
  std::uint64_t bodyBytes = 0;
  bool chunked = false;
  const bool ok = server_->process_request(stream, stopping_.load(), closed, [&](httplib::Request& req) {
    bodyBytes = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
    chunked = req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
  });
  if (!ok || closed || chunked || stopping_.load()) return;
  // A route that does not read its body (api/logout gets "{}") leaves it on the connection,
  // where it would be taken for the start of the next request: a small rest is read away, a
  // large one ends the connection instead.
  const std::uint64_t end = conn->headBytes() + bodyBytes;
  if (conn->consumed() < end && end - conn->consumed() > kUnreadBodyLimit) return;
  char scrap[4096];
  while (conn->consumed() < end) {
    if (conn->read(scrap, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof(scrap), end - conn->consumed()))) <=
        0) {
      return;
    }
  }
  gate_->resume(std::move(conn));
}

bool PanelServer::shutdown(std::chrono::milliseconds limit) {
  stopping_.store(true);
  server_->serving(false);
  if (handler_) handler_->closeStreams();
  if (gate_) gate_->shutdown();
  std::unique_lock lock(mu_);
  // Requests still queued are dropped unanswered: their clients see the connection close.
  queue_.clear();
  changed_.notify_all();
  return changed_.wait_for(lock, limit, [&] { return loopDone_ && busy_ == 0; });
}

std::size_t PanelServer::workerThreads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

std::size_t PanelServer::busyWorkers() const {
  std::lock_guard lock(mu_);
  return busy_;
}

std::size_t PanelServer::waitingHeads() const { return gate_ ? gate_->waiting() : 0; }

}  // namespace korvane::ui
