// TCP connections and listeners with deadlines, for the file drop and the relay connection. On
// an object one thread at a time reads (or accepts) and one thread at a time writes; the two may
// be different threads at once. Any thread may call shutdown() to wake them and make every later
// call fail; close() (or the destructor) runs after they have returned.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file.h"

namespace korvane::platform {

using TcpDeadline = std::chrono::steady_clock::time_point;
// No deadline: wait as long as it takes.
inline constexpr TcpDeadline kNoDeadline = TcpDeadline::max();

class TcpConn {
 public:
  // Connects to numeric "ip:port" text ("100.64.0.2:47321", "[fd7a::1]:47321") within
  // `timeout`. A stop requested on `stop` ends the wait early. Failure texts name the cause
  // ("connection refused", "i/o timeout").
  static Result<std::unique_ptr<TcpConn>> dial(std::string_view address, std::chrono::milliseconds timeout,
                                                std::stop_token stop = {});

  TcpConn() = default;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  virtual ~TcpConn() = default;

  virtual std::string localAddress() const = 0;
  // "127.0.0.2:40122", "[::1]:40122".
  virtual std::string remoteAddress() const = 0;
  // The peer's IP address alone: "127.0.0.2", "::1".
  virtual std::string remoteHost() const = 0;

  // A read or write still waiting when its deadline passes fails with "... i/o timeout".
  virtual void setReadDeadline(TcpDeadline deadline) = 0;
  virtual void setWriteDeadline(TcpDeadline deadline) = 0;

  // Reads what has arrived, at most buffer.size() bytes; 0 at the end of the stream.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
  // Hands all of `data` to the system or fails.
  virtual Status write(std::span<const std::uint8_t> data) = 0;

  // Sends at most `max` bytes of `file` from its position, which moves past them, waiting as
  // write() does; 0 once the file has no more. Where the system can, the bytes go from the file
  // to the connection without a copy through this process, which on a small machine leaves the
  // processor to the tunnel that carries them.
  virtual Result<std::size_t> sendFile(File& file, std::size_t max) = 0;
  // Whether the peer has closed or reset its end, without waiting and without taking anything
  // that has arrived: a receiver waiting for its user can let an abandoned request go.
  virtual bool peerClosed() = 0;

  // Ends the connection in both directions (the peer sees its end) and makes a read or write
  // waiting in another thread, and every later one, fail. Any thread, any number of times.
  virtual void shutdown() = 0;
  // Releases the socket; later calls do nothing.
  virtual Status close() = 0;
};

class TcpListener {
 public:
  // Listens on numeric "ip:port" text; port 0 picks a free port.
  static Result<std::unique_ptr<TcpListener>> listen(std::string_view address);

  TcpListener() = default;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  virtual ~TcpListener() = default;

  // The bound address with the port the system chose.
  virtual std::string localAddress() const = 0;
  // Waits for the next connection; fails once shutdown() has been called.
  virtual Result<std::unique_ptr<TcpConn>> accept() = 0;
  // Wakes a waiting accept and makes every later one fail. Any thread.
  virtual void shutdown() = 0;
  virtual Status close() = 0;
};

// Whether a failed accept() is a passing shortage (descriptors, buffers, memory) or a connection
// that went away before it was taken, after which the listener works again once it has waited
// a little; false for a listener that was shut down.
bool transientAcceptError(const Error& e);

}  // namespace korvane::platform
