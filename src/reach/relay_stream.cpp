/*
 * Runs one thread that dials a server, reads frames from the connection and, when it breaks,
 * reports why, pauses and dials again. run() publishes the live connection in conn_ under mu_;
 * write() copies that pointer and does its slow work under writeMu_ alone, so a stalled write does
 * not keep stop() from reaching the connection. stop() and write() only shut a connection down,
 * which makes the blocked read return; run() alone closes it.
 */
#include "reach/relay_stream.h"

#include <algorithm>
#include <array>

#include "base/stop_wait.h"
#include "platform/tcp.h"

namespace korvane::reach {

RelayStream::RelayStream(std::string server, Handlers handlers, RelayStreamOptions options)
    : server_(std::move(server)), handlers_(std::move(handlers)), options_(options) {
  // Started in the body, when all members are built, because run() uses them at once. A handler
  // may run before the constructor returns.
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

RelayStream::~RelayStream() { stop(); }

void RelayStream::stop() {
  // Requested before conn_ is looked at: a connection published after that look then finds the
  // request already made.
  thread_.request_stop();
  {
    std::lock_guard lock(mu_);
    if (conn_) conn_->shutdown();
  }
  wake_.notify_all();
  // A handler may call stop() on the stream's own thread, which cannot join itself; the loop then
  // ends after the handler returns.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

Status RelayStream::write(std::span<const std::uint8_t> frame) {
  std::shared_ptr<platform::TcpConn> conn;
  {
    std::lock_guard lock(mu_);
    // The copy keeps the object alive if run() drops conn_ during the write.
    conn = conn_;
  }
  if (!conn) return err("relay stream: not connected to " + server_);
  std::lock_guard w(writeMu_);
  // Set once the lock is held, so time spent behind another writer does not count against this
  // frame.
  conn->setWriteDeadline(std::chrono::steady_clock::now() + options_.writeTimeout);
  Status s = conn->write(frame);
  // Part of a frame may have gone: the stream is out of step either way.
  if (!s) conn->shutdown();
  return s;
}

void RelayStream::run(std::stop_token stop) {
  auto backoff = options_.backoffMin;
  while (!stop.stop_requested()) {
    auto dialed = platform::TcpConn::dial(server_, options_.dialTimeout, stop);
    if (stop.stop_requested()) break;
    bool heard = false;
    Error why;
    if (!dialed) {
      why = Error("relay stream: " + server_ + ": " + dialed.error().message());
    } else {
      std::shared_ptr<platform::TcpConn> conn(std::move(*dialed));
      {
        std::lock_guard lock(mu_);
        conn_ = conn;
      }
      if (stop.stop_requested()) conn->shutdown();  // stop() may have looked before conn_ was set
      // Called after conn_ is set, so the handler can already write().
      if (handlers_.connected) handlers_.connected();
      StreamDeframer frames(options_.maxFrame);
      std::array<std::uint8_t, 16 * 1024> buffer;
      for (;;) {
        auto n = conn->read(buffer);
        if (!n) {
          why = Error("relay stream: " + server_ + ": " + n.error().message());
          break;
        }
        if (*n == 0) {
          why = Error("relay stream: " + server_ + " closed the connection");
          break;
        }
        heard = true;
        if (Status s = frames.push(std::span(buffer.data(), *n), handlers_.frame); !s) {
          why = Error("relay stream from " + server_ + ": " + s.error().message());
          break;
        }
      }
      {
        std::lock_guard lock(mu_);
        conn_.reset();
      }
      // Shut down before waiting for writeMu_, so that a writer blocked on the socket fails and
      // gives up the lock.
      conn->shutdown();
      // Taken under the writers' lock: none is still using the socket when it is released.
      std::lock_guard w(writeMu_);
      (void)conn->close();
    }
    // An end brought about by stop() is not reported as a loss.
    if (stop.stop_requested()) break;
    if (handlers_.lost) handlers_.lost(why);
    if (heard) backoff = options_.backoffMin;
    std::unique_lock lock(mu_);
    waitUntil(wake_, lock, stop, std::chrono::steady_clock::now() + backoff, [] { return false; });
    // With the default options the pauses run 1, 2, 4, 8, 16, 32 and then 60 s, since 64 is cut to
    // the maximum.
    backoff = std::min(backoff * 2, options_.backoffMax);
  }
}

}  // namespace korvane::reach
