// One TCP connection to a TURN relay, made again with a growing pause when it breaks or cannot
// be made: STUN messages and ChannelData written as whole frames, and every frame that arrives
// cut from the stream in a bounded buffer and handed on. A frame over the bound or bytes that
// start no frame close the connection (what follows cannot be trusted to be in step). A thread
// of its own dials and reads; write() may be called from any thread. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "base/error.h"
#include "reach/stream_deframer.h"

namespace korvane::platform {
class TcpConn;
}

namespace korvane::reach {

struct RelayStreamOptions {
  std::chrono::milliseconds dialTimeout{5'000};
  // After a connection ends or a dial fails, the next dial waits `backoffMin`, doubling up to
  // `backoffMax`; a connection on which the relay said anything starts the pause afresh.
  std::chrono::milliseconds backoffMin{1'000};
  std::chrono::milliseconds backoffMax{60'000};
  // A write the relay does not take within this long ends the connection: a relay that stops
  // reading must not hold up the writer.
  std::chrono::milliseconds writeTimeout{2'000};
  std::size_t maxFrame = kMaxStreamFrame;
};

class RelayStream {
 public:
  // Called on the stream's thread, never with a lock of the stream held (they may call write()).
  struct Handlers {
    std::function<void()> connected;
    // One STUN message or ChannelData (padded), valid until the call returns.
    std::function<void(std::span<const std::uint8_t> frame)> frame;
    // The connection ended (or none could be made), and why; another dial follows.
    std::function<void(const Error& why)> lost;
  };

  // Starts dialling `server` (numeric "ip:port") at once.
  RelayStream(std::string server, Handlers handlers, RelayStreamOptions options = {});
  ~RelayStream();
  RelayStream(const RelayStream&) = delete;
  RelayStream& operator=(const RelayStream&) = delete;

  // Writes one whole frame, or fails when no connection is up (the frame is lost, as a datagram
  // would be) or the relay does not take it in time (the connection is then closed).
  Status write(std::span<const std::uint8_t> frame);
  const std::string& server() const { return server_; }
  // Closes the connection and stops dialling; also done by the destructor.
  void stop();

 private:
  void run(std::stop_token stop);

  const std::string server_;
  const Handlers handlers_;
  const RelayStreamOptions options_;
  std::mutex mu_;
  std::condition_variable wake_;
  // Guarded by mu_:
  std::shared_ptr<platform::TcpConn> conn_;  // while connected
  // Writes are whole frames: one writer at a time, so two frames never interleave.
  std::mutex writeMu_;
  std::jthread thread_;
};

}  // namespace korvane::reach
