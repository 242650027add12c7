// The front door of a local HTTP server: one task accepts loopback connections, refuses those
// of other users, and gathers each request head for every waiting connection in a single poll
// loop under a size cap, a line cap and one deadline for the whole head. Only a connection with
// a complete head is handed on, so a slow or endless head costs a descriptor and a few bytes,
// never a thread. Thread-safe: run() on one task; resume() and shutdown() from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/socket_owner.h"

namespace korvane::platform {

struct GateLimits {
  std::size_t maxHeadBytes = 16 * 1024;  // request line and header lines, blank line included
  std::size_t maxHeaderLines = 64;
  std::chrono::milliseconds headDeadline{5000};  // from the first wait to the blank line
  std::chrono::milliseconds idleLimit{5000};     // a kept-alive connection waiting for its next head
  std::size_t maxWaiting = 1024;                 // connections with unfinished heads
  std::chrono::milliseconds ioTimeout{5000};     // each read or write once handed on
  // Written (best effort) to a connection whose head breaks a cap, before it is closed.
  std::string tooLargeAnswer;
};

// Decides about a connecting socket; the default asks the system (peerIsSameUser).
using OwnerCheck = std::function<Result<bool>(const TcpEnds&)>;
// Told about refusals and loop troubles, never with request bytes.
using GateLog = std::function<void(const std::string&)>;

// A connection whose request head has arrived in full; reads give the buffered bytes (the head
// and whatever followed it) before the socket's.
class GateConn {
 public:
  virtual ~GateConn() = default;
  // Bytes read, 0 at the end of the stream, -1 on an error or after the I/O timeout.
  virtual long read(char* data, std::size_t size) = 0;
  virtual long write(const char* data, std::size_t size) = 0;
  virtual bool readable() const = 0;  // buffered bytes, or the socket is readable now
  virtual bool writable() const = 0;  // the socket takes bytes within the I/O timeout
  virtual const TcpEnds& ends() const = 0;
  // Bytes of this request's head (its blank line included), and bytes read since it began:
  // what a server needs to tell whether the body was read to its end before it keeps the
  // connection for another request.
  virtual std::size_t headBytes() const = 0;
  virtual std::uint64_t consumed() const = 0;
  virtual std::intptr_t handle() const = 0;
};

class RequestGate {
 public:
  // Listens on "127.0.0.1:<port>" (0: the system picks).
  static Result<std::unique_ptr<RequestGate>> listen(std::string_view ip, int port, GateLimits limits,
                                                    OwnerCheck owner = {}, GateLog log = {});
  virtual ~RequestGate() = default;

  virtual int port() const = 0;
  // Serves until shutdown(): each connection with a complete head goes to `ready`, on this task;
  // the receiver owns it from then on. Fails only when the loop itself cannot go on.
  virtual Status run(std::function<void(std::unique_ptr<GateConn>)> ready) = 0;
  // Takes a served connection back to wait for its next request head (keep-alive).
  virtual void resume(std::unique_ptr<GateConn> conn) = 0;
  // Ends run() and closes every connection still waiting. Idempotent.
  virtual void shutdown() = 0;
  // Connections waiting for their heads now.
  virtual std::size_t waiting() const = 0;
};

}  // namespace korvane::platform
