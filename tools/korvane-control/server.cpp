/*
 * Puts the service behind an HTTP or HTTPS listener. start() builds the library's server, sets
 * limits and handlers, binds, and only then runs the accept loop on its own thread; stop() ends
 * that loop and joins the thread. Each routed request passes a content type check and the fault
 * file before its body reaches the service, whose status and body are sent back as they are.
 * Handlers run on several worker threads at once and share the one service and the options, which
 * do not change after construction.
 */
#include "server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "base/json.h"
#include "base/text.h"
#include "service.h"

namespace korvane::control {
namespace {

constexpr const char* kJson = "application/json";
constexpr std::size_t kWorkers = 32;

std::string errorBody(const std::string& text) {
  json::Json j = json::Json::object();
  j["error"] = text;
  return json::dumpCompact(j);
}

// Parameters and letter case are ignored: "Application/JSON; charset=utf-8" is lowered, cut at the
// semicolon and trimmed to "application/json". A missing header reads as empty and does not match.
bool isJsonContent(const httplib::Request& req) {
  std::string type = asciiLower(req.get_header_value("Content-Type"));
  auto semi = type.find(';');
  if (semi != std::string::npos) type.resize(semi);
  return trimSpace(type) == kJson;
}

std::string reasonFor(int status) {
  switch (status) {
    case 400: return "bad request";
    case 404: return "no such call";
    case 405: return "only POST is answered";
    case 408: return "request took too long";
    case 413: return "request body too large";
    case 414: return "request line too long";
    case 415: return "content type must be application/json";
    default: return "request refused";
  }
}

}  // namespace

// The file is opened anew on each call, so a test can switch faults while the server runs. A
// missing file, an unknown word or a number out of range, such as "slow 301", means no fault.
Fault readFault(const std::string& path) {
  if (path.empty()) return {};
  std::ifstream in(path);
  std::string word;
  long long n = 0;
  if (!(in >> word)) return {};
  if (word == "garbage") return {Fault::Kind::Garbage, 0};
  if (word == "slow" && in >> n && n >= 0 && n <= 300) return {Fault::Kind::Slow, static_cast<int>(n)};
  if (word == "status" && in >> n && n >= 100 && n <= 599) return {Fault::Kind::Status, static_cast<int>(n)};
  return {};
}

Result<std::pair<std::string, int>> splitListenAddress(const std::string& text) {
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    // For "[::1]:8080" the bracket closes at index 4, so the host is the three characters from
    // index 1, "::1", and the port starts at index 6.
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return err("listen address \"" + text + "\": want [host]:port");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    // More than one colon without brackets is refused, since "::1:8080" does not show where the
    // host ends.
    if (colon == std::string::npos || text.find(':') != colon) {
      return err("listen address \"" + text + "\": want host:port");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto n = parseInt(port);
  // port.empty() is tested before port[0] is read. The digit test refuses a leading sign or space
  // whatever parseInt would accept.
  if (host.empty() || port.empty() || port[0] < '0' || port[0] > '9' || !n || *n < 0 || *n > 65535) {
    return err("listen address \"" + text + "\": want host:port with a port of 0-65535");
  }
  return std::make_pair(host, static_cast<int>(*n));
}

// The service is held by reference and must outlive the server.
Server::Server(Service& service, ServerOptions options) : service_(service), options_(std::move(options)) {}

Server::~Server() { stop(); }

Result<int> Server::start() {
  // True when exactly one of the two is set; without this, a key given alone would quietly serve
  // plain HTTP.
  if (options_.certFile.empty() != options_.keyFile.empty()) {
    return err("a certificate needs its key and a key its certificate");
  }
  if (!options_.certFile.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(options_.certFile.c_str(), options_.keyFile.c_str());
    if (!tls->is_valid()) {
      return err("cannot load the certificate " + options_.certFile + " with the key " + options_.keyFile);
    }
    http_ = std::move(tls);
  } else {
    http_ = std::make_unique<httplib::Server>();
  }
  httplib::Server& s = *http_;
  // A client that stalls is cut off instead of holding a worker.
  s.set_read_timeout(std::chrono::seconds(10));
  s.set_write_timeout(std::chrono::seconds(10));
  // An idle open connection still occupies a worker, so this short limit frees it for other
  // clients.
  s.set_keep_alive_timeout(5);
  s.set_payload_max_length(kMaxBodyBytes);
  // Enough workers that clients keeping a connection open do not hold up the others.
  s.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // Only SO_REUSEADDR: the library's default of SO_REUSEPORT would let a second copy bind the
  // same port and quietly take half of the connections.
  int listenSocket = -1;
  // Runs while start() binds the socket below, which is why capturing a local by reference holds.
  // It also hands out the descriptor needed for the second listen call.
  s.set_socket_options([&listenSocket](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listenSocket = sock;
  });

  // Wraps a service call into a request handler. The call is captured by value because the handler
  // lives on in the library's server after start() has returned.
  auto route = [this](auto call) {
    return [this, call](const httplib::Request& req, httplib::Response& res) {
      if (!isJsonContent(req)) {
        res.status = 415;
        res.set_content(errorBody(reasonFor(415)), kJson);
        return;
      }
      // Read after the content type check, so a wrong type gets 415 even while a fault is set.
      // Garbage and Status answer without calling the service, so nothing is stored; Slow waits,
      // holding its worker, and then goes on to the real call.
      switch (Fault f = readFault(options_.faultFile); f.kind) {
        case Fault::Kind::None:
          break;
        case Fault::Kind::Garbage:
          res.status = 200;
          res.set_content("<html>this is not JSON", "text/html");
          return;
        case Fault::Kind::Slow:
          std::this_thread::sleep_for(std::chrono::seconds(f.value));
          break;
        case Fault::Kind::Status:
          res.status = f.value;
          res.set_content("fault injected by korvane-control", "text/plain");
          return;
      }
      Reply r = call(service_, req.body);
      res.status = r.status;
      res.set_content(r.body, kJson);
    };
  };
  // This route and the next share one service method and differ only in the flag passed.
  s.Post("/api/v1/accounts/register",
         route([](Service& svc, const std::string& body) { return svc.registerDevice(body, true); }));
  s.Post("/api/v1/devices/register",
         route([](Service& svc, const std::string& body) { return svc.registerDevice(body, false); }));
  s.Post("/api/v1/networks/invite",
         route([](Service& svc, const std::string& body) { return svc.createInvite(body); }));

  // Every refusal the library makes on its own (unknown path, a body over the limit, a request
  // it cannot parse) gets a JSON error body like the service's own.
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // The library also comes here for error statuses set by a route, so only an empty body is
    // filled in. The service's own error texts and the injected fault body stay as they are.
    if (res.body.empty()) res.set_content(errorBody(reasonFor(res.status)), kJson);
  });
  // The client gets a fixed text, so the exception's message does not leave the process.
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(errorBody("internal error"), kJson);
  });
  if (options_.logRequests) {
    s.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::fprintf(stderr, "korvane-control: %s %s %s %d\n", req.remote_addr.c_str(), req.method.c_str(),
                   req.path.c_str(), res.status);
    });
  }

  if (options_.port == 0) {
    port_ = s.bind_to_any_port(options_.host.c_str());
  } else {
    port_ = s.bind_to_port(options_.host.c_str(), options_.port) ? options_.port : -1;
  }
  // Both ways of binding report failure as -1 here. Dropping the server leaves no thread to join,
  // so a later stop() returns at once.
  if (port_ <= 0) {
    http_.reset();
    return err("cannot listen on " + options_.host + ":" + std::to_string(options_.port));
  }
  // The library listens with a queue of five; a burst of devices connecting at once would see
  // their connection attempts dropped and retried for seconds.
  if (listenSocket >= 0) ::listen(listenSocket, SOMAXCONN);
  thread_ = std::thread([&s] { s.listen_after_bind(); });
  while (!s.is_running()) std::this_thread::yield();
  return port_;
}

void Server::stop() {
  // Makes stop() harmless before start(), after a failed start() when http_ is null, and on a
  // second call, such as the destructor's after an explicit stop.
  if (!thread_.joinable()) return;
  http_->stop();
  thread_.join();
}

std::string Server::url() const {
  std::string host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return std::string(options_.certFile.empty() ? "http" : "https") + "://" + host + ":" + std::to_string(port_);
}

}  // namespace korvane::control
