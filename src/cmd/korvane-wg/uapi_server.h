// The configuration socket of korvane-wg: a UNIX stream socket speaking the "get"/"set"
// protocol to the wg tool, for root only. Runs on the thread that calls serve().
#pragma once

#include <string>

#include "base/error.h"
#include "engine/engine.h"

namespace korvane::wgcmd {

// Handles one request from `conn` (already read lines), returning the answer text.
std::string handleRequest(engine::Engine& engine, const std::string& request);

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
