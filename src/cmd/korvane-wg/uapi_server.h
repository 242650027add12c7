// The configuration socket of korvane-wg: a UNIX stream socket speaking the "get"/"set"
// protocol to the wg tool, for root only. Runs on the thread that calls serve().
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/engine.h"

namespace korvane::wgcmd {

// One connection's requests, fed line by line (without the newline). A "set" is parsed as
// its lines arrive and applied at the empty line that ends it.
class Request {
 public:
  explicit Request(engine::Engine& engine) : engine_(engine) {}
  struct Answer {
    std::string text;      // to send, when a request ended
    bool hangUp = false;   // not this protocol: close the connection
  };
  Answer line(std::string_view line);

 private:
  enum class Op { kNone, kGet, kSet };
  engine::Engine& engine_;
  Op op_ = Op::kNone;
  bool badGet_ = false;
  std::optional<engine::SetParser> parser_;
};

// No line of the protocol comes near this.
inline constexpr std::size_t kMaxLine = 64 * 1024;

class UapiServer {
 public:
  // Creates /var/run/wireguard (0700) and the socket "<dir>/<name>.sock" (0600).
  static Result<std::unique_ptr<UapiServer>> listen(const std::string& dir, const std::string& name);
  ~UapiServer();
  // Serves until SIGINT or SIGTERM arrives (they must be blocked in every thread) or the
  // socket file is deleted; the socket file is removed on return.
  void serve(engine::Engine& engine);

 private:
  UapiServer(int fd, int inotify, std::string path, std::string name)
      : fd_(fd), inotify_(inotify), path_(std::move(path)), name_(std::move(name)) {}
  void serveConnection(engine::Engine& engine, int conn);
  int fd_;
  int inotify_;
  std::string path_;
  std::string name_;
};

}  // namespace korvane::wgcmd
