// The control plane's HTTP(S) front: the three POST routes, bounded request bodies and times,
// JSON error bodies for every refusal (bad JSON, wrong content type, body too large, unknown
// path), and TLS when a certificate and key are given. Thread-safe: start() once, stop() from
// any thread.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace korvane::control {

class Service;

// Requests larger than this are refused with 413 before their body is read.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: the system picks one
  // PEM files; both empty for plain HTTP.
  std::string certFile;
  std::string keyFile;
  // One line per request (method, path, status, time) on standard error; never a body.
  bool logRequests = false;
  // For fault tests of clients: a file read before every call. When it holds "garbage" the
  // call is answered 200 with a body that is not JSON; "slow <seconds>" answers after that
  // long (at most 300 s); "status <code>" answers with that status and a plain-text body.
  // Missing or empty: calls are answered normally.
  std::string faultFile;
};

// What the fault file asks for; exposed for the tests.
struct Fault {
  enum class Kind { None, Garbage, Slow, Status } kind = Kind::None;
  int value = 0;
};
Fault readFault(const std::string& path);

class Server {
 public:
  Server(Service& service, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving on a thread of its own; returns the bound port.
  Result<int> start();
  void stop();
  // "http://127.0.0.1:8080" or "https://..." once started.
  std::string url() const;

 private:
  Service& service_;
  ServerOptions options_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
};

// "host:port" with an IPv6 host in brackets; the port must be 0-65535.
Result<std::pair<std::string, int>> splitListenAddress(const std::string& text);

}  // namespace korvane::control
