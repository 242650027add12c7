#include "platform/tcp.h"

#include "platform/socket_address.h"
#include "platform/tcp_copy.h"

#include "platform/windows/win_util.h"

#include <atomic>
#include <string>
#include <vector>

namespace korvane::platform {

namespace {

using socket_detail::asSockaddr;
using windows_detail::winError;
using Clock = std::chrono::steady_clock;

constexpr const char* kClosedText = "use of closed network connection";

// Gives an empty string when the system knows no such address, as for a socket that is closed or
// has no peer. UdpAddress serves here as plain storage for a socket address, and its size must be
// set from the length the call wrote.
std::string sockText(SOCKET s, bool peer) {
  UdpAddress a;
  int len = static_cast<int>(sizeof(a.storage));
  auto* sa = reinterpret_cast<sockaddr*>(a.storage.data());
  if ((peer ? ::getpeername(s, sa, &len) : ::getsockname(s, sa, &len)) != 0) return "";
  a.size = static_cast<std::uint32_t>(len);
  return udpAddressText(a);
}

// Milliseconds to wait, rounded up so that the last fraction of a millisecond does not become a
// run of zero-length waits. With a cap of 100, a deadline 250 ms away gives 100, one 0.4 ms away
// gives 1 and a passed one gives 0. The upper bound of 1'000'000'000 keeps a far deadline from
// being cut off by the cast or read as WSA_INFINITE, so callers must check the clock again after a
// timeout.
DWORD waitTimeout(TcpDeadline deadline, DWORD cap) {
  if (deadline == kNoDeadline) return cap;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  if (cap != WSA_INFINITE && left > static_cast<long long>(cap)) return cap;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<DWORD>(left);
}

Error lastError(std::string_view op, std::string_view subject) {
  return winError(op, subject, static_cast<DWORD>(::WSAGetLastError()));
}

// Which way a caller waits: a reader (or an accept) and a writer may wait on one socket at once.
enum class Way { in = 0, out = 1 };

// The socket's readiness event, one "worth retrying" event per way, and a wake-up that
// shutdown() sets and never resets, so every later wait returns at once as well.
//
// Both ways share the one event WSAEventSelect allows a socket, and WSAEnumNetworkEvents hands
// what happened to whichever waiter calls it first, clearing the record. Winsock posts FD_READ
// again only after a recv and FD_WRITE only after a send that would block, so a waiter that
// simply dropped the other way's notice (the writer taking FD_READ while the reader is about
// to wait) would leave that side asleep until its deadline with the socket ready. Whoever
// collects the notices therefore passes each on to its way's own event, which stays set until
// that way's waiter takes it. The caller always retries its operation after a wait, so a
// notice taken while nobody of that way waits costs one spare try and loses nothing.
class Events {
 public:
  Events()
      : ready_(::WSACreateEvent()),
        way_{::WSACreateEvent(), ::WSACreateEvent()},
        wake_(::WSACreateEvent()) {}
  ~Events() {
    for (WSAEVENT e : {ready_, way_[0], way_[1], wake_}) {
      if (e != WSA_INVALID_EVENT) ::WSACloseEvent(e);
    }
  }
  bool ok() const {
    return ready_ != WSA_INVALID_EVENT && way_[0] != WSA_INVALID_EVENT && way_[1] != WSA_INVALID_EVENT &&
           wake_ != WSA_INVALID_EVENT;
  }
  WSAEVENT ready() const { return ready_; }
  void fire() { ::WSASetEvent(wake_); }
  // 1 worth retrying, 0 timeout, -1 woken.
  int wait(SOCKET s, Way way, TcpDeadline deadline) {
    WSAEVENT mine = way_[static_cast<int>(way)];
    for (;;) {
      WSAEVENT events[3] = {wake_, mine, ready_};
      const DWORD w = ::WSAWaitForMultipleEvents(3, events, FALSE, waitTimeout(deadline, WSA_INFINITE), FALSE);
      if (w == WSA_WAIT_EVENT_0) return -1;
      if (w == WSA_WAIT_EVENT_0 + 1) {
        // Reset before the retry: a notice posted after it sets the event again.
        ::WSAResetEvent(mine);
        return 1;
      }
      if (w == WSA_WAIT_EVENT_0 + 2) {
        WSANETWORKEVENTS happened{};
        if (::WSAEnumNetworkEvents(s, ready_, &happened) != 0) {
          // Nothing to hand on; both ways retry and see the socket's state themselves.
          happened.lNetworkEvents = FD_READ | FD_WRITE;
        }
        if (happened.lNetworkEvents & (FD_READ | FD_ACCEPT | FD_CLOSE)) ::WSASetEvent(way_[0]);
        if (happened.lNetworkEvents & (FD_WRITE | FD_CLOSE)) ::WSASetEvent(way_[1]);
        continue;
      }
      if (deadline != kNoDeadline && Clock::now() >= deadline) return 0;
    }
  }

 private:
  WSAEVENT ready_;
  WSAEVENT way_[2];
  WSAEVENT wake_;
};

// Clears the caller's handle even when closing fails, so a second call does nothing and succeeds,
// and a handle number the system has reused is not closed by mistake.
Status closeSocket(SOCKET& s) {
  if (s == INVALID_SOCKET) return {};
  const int rc = ::closesocket(s);
  const int e = ::WSAGetLastError();
  s = INVALID_SOCKET;
  if (rc != 0) return err(winError("close tcp", "", static_cast<DWORD>(e)));
  return {};
}

class WindowsTcpConn final : public TcpConn {
 public:
  explicit WindowsTcpConn(SOCKET s) : s_(s) {}
  ~WindowsTcpConn() override { (void)close(); }

  // Also makes the socket non-blocking.
  bool start() {
    return events_.ok() && ::WSAEventSelect(s_, events_.ready(), FD_READ | FD_WRITE | FD_CLOSE) == 0;
  }
  SOCKET socket() const { return s_; }

  std::string localAddress() const override { return sockText(s_, false); }
  std::string remoteAddress() const override { return sockText(s_, true); }
  std::string remoteHost() const override {
    UdpAddress a;
    int len = static_cast<int>(sizeof(a.storage));
    if (::getpeername(s_, reinterpret_cast<sockaddr*>(a.storage.data()), &len) != 0) return "";
    return socket_detail::ipText(asSockaddr(a));
  }

  // Deadlines are kept as raw tick counts so that they can be atomic. A wait already in progress
  // keeps the deadline it began with; a new one counts from the next wait.
  void setReadDeadline(TcpDeadline d) override { readDeadline_.store(d.time_since_epoch().count()); }
  void setWriteDeadline(TcpDeadline d) override { writeDeadline_.store(d.time_since_epoch().count()); }

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    const int want = static_cast<int>(std::min<std::size_t>(buffer.size(), 1u << 30));
    for (;;) {
      if (stopped_.load(std::memory_order_acquire)) return err(op("read") + ": " + kClosedText);
      const int n = ::recv(s_, reinterpret_cast<char*>(buffer.data()), want, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (::WSAGetLastError() != WSAEWOULDBLOCK) return err(lastError(op("read"), ""));
      if (events_.wait(s_, Way::in, deadline(readDeadline_)) == 0) return err(op("read") + ": i/o timeout");
    }
  }

  Status write(std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      if (stopped_.load(std::memory_order_acquire)) return err(op("write") + ": " + kClosedText);
      const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1u << 30));
      const int n = ::send(s_, reinterpret_cast<const char*>(data.data()), chunk, 0);
      if (n >= 0) {
        data = data.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (::WSAGetLastError() != WSAEWOULDBLOCK) return err(lastError(op("write"), ""));
      if (events_.wait(s_, Way::out, deadline(writeDeadline_)) == 0) return err(op("write") + ": i/o timeout");
    }
    return {};
  }

  // The bytes pass through this process.
  Result<std::size_t> sendFile(File& file, std::size_t max) override {
    return tcp_detail::sendByCopy(*this, file, max, copy_);
  }

  // Peeking leaves the byte for the next read. Unread data hides a close: with 1 byte pending,
  // recv returns 1 and the answer is false until that byte has been read.
  bool peerClosed() override {
    if (stopped_.load(std::memory_order_acquire)) return true;
    char one = 0;
    const int n = ::recv(s_, &one, 1, MSG_PEEK);
    if (n == 0) return true;
    return n < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK;
  }

  void shutdown() override {
    // The flag is set before the wake-up fires, so a woken thread finds it on its next round.
    // Repeated calls stop here.
    if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
    ::shutdown(s_, SD_BOTH);
    events_.fire();
  }

  Status close() override {
    stopped_.store(true, std::memory_order_release);
    return closeSocket(s_);
  }

 private:
  std::string op(const char* what) const {
    return std::string(what) + " tcp " + localAddress() + "->" + remoteAddress();
  }
  static TcpDeadline deadline(const std::atomic<TcpDeadline::rep>& d) {
    return TcpDeadline(TcpDeadline::duration(d.load()));
  }

  SOCKET s_;
  Events events_;
  std::atomic<bool> stopped_{false};
  std::atomic<TcpDeadline::rep> readDeadline_{kNoDeadline.time_since_epoch().count()};
  std::atomic<TcpDeadline::rep> writeDeadline_{kNoDeadline.time_since_epoch().count()};
  std::vector<std::uint8_t> copy_;  // used by the one thread that reads or writes
};

class WindowsTcpListener final : public TcpListener {
 public:
  explicit WindowsTcpListener(SOCKET s) : s_(s) {}
  ~WindowsTcpListener() override { (void)close(); }

  bool start() { return events_.ok() && ::WSAEventSelect(s_, events_.ready(), FD_ACCEPT) == 0; }
  std::string localAddress() const override { return sockText(s_, false); }

  Result<std::unique_ptr<TcpConn>> accept() override {
    for (;;) {
      if (stopped_.load(std::memory_order_acquire)) return err("accept tcp " + localAddress() + ": " + kClosedText);
      const SOCKET c = ::accept(s_, nullptr, nullptr);
      if (c != INVALID_SOCKET) {
        // The new socket carries the listener's event selection; it gets its own.
        auto conn = std::make_unique<WindowsTcpConn>(c);
        if (!conn->start()) return err(lastError("accept tcp", localAddress()));
        ::SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
        return std::unique_ptr<TcpConn>(std::move(conn));
      }
      const int e = ::WSAGetLastError();
      // A connection that went away before it was taken is no reason to stop listening.
      if (e == WSAECONNRESET) continue;
      if (e != WSAEWOULDBLOCK) return err(winError("accept tcp", localAddress(), static_cast<DWORD>(e)));
      events_.wait(s_, Way::in, kNoDeadline);
    }
  }

  void shutdown() override {
    stopped_.store(true, std::memory_order_release);
    events_.fire();
  }

  Status close() override {
    stopped_.store(true, std::memory_order_release);
    return closeSocket(s_);
  }

 private:
  SOCKET s_;
  Events events_;
  std::atomic<bool> stopped_{false};
};

// The flag keeps child processes from inheriting the socket from the moment it exists.
SOCKET newSocket(int family) {
  return ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

bool transientAcceptError(const Error& e) {
  switch (e.code()) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAEINTR:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return true;
    default:
      return false;
  }
}

// The timeout covers only the connection attempt, starting after the address is resolved and
// connect has reported that it would block.
Result<std::unique_ptr<TcpConn>> TcpConn::dial(std::string_view address, std::chrono::milliseconds timeout,
                                                std::stop_token stop) {
  windows_detail::ensureWinsock();
  const std::string where(address);
  auto to = resolveUdpAddress(address);
  if (!to) return errWrap(to.error(), "dial tcp: ");
  const SOCKET s = newSocket(asSockaddr(*to)->sa_family);
  if (s == INVALID_SOCKET) return err(lastError("dial tcp", where));
  // Takes ownership at once, so each error return below closes the socket.
  auto conn = std::make_unique<WindowsTcpConn>(s);
  BOOL on = TRUE;
  (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  u_long nonBlocking = 1;
  // Needed before connect, which would otherwise block past the timeout and the stop token;
  // start() comes only after the connection is made.
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return err(lastError("dial tcp", where));
  if (::connect(s, asSockaddr(*to), static_cast<int>(to->size)) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return err(lastError("dial tcp", where));
    const TcpDeadline deadline = Clock::now() + timeout;
    for (;;) {
      if (stop.stop_requested()) return err("dial tcp " + where + ": operation was canceled");
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      // Winsock reports a completed connection in the write set and a failed one in the exception
      // set, so both are watched.
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      // Short slices, so that a stop is seen without a callback on the token.
      const DWORD ms = waitTimeout(deadline, 100);
      timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
      const int n = ::select(0, nullptr, &writable, &failed, &tv);
      if (n == SOCKET_ERROR) return err(lastError("dial tcp", where));
      if (n > 0) {
        int soErr = 0;
        int len = sizeof soErr;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
        // A socket in the failed set without an error code is reported as a refused connection.
        if (soErr != 0 || FD_ISSET(s, &failed)) {
          return err(winError("dial tcp", where, static_cast<DWORD>(soErr != 0 ? soErr : WSAECONNREFUSED)));
        }
        break;
      }
      if (Clock::now() >= deadline) return err("dial tcp " + where + ": i/o timeout");
    }
  }
  if (!conn->start()) return err(lastError("dial tcp", where));
  return std::unique_ptr<TcpConn>(std::move(conn));
}

Result<std::unique_ptr<TcpListener>> TcpListener::listen(std::string_view address) {
  windows_detail::ensureWinsock();
  const std::string where(address);
  auto at = resolveUdpAddress(address);
  if (!at) return errWrap(at.error(), "listen tcp: ");
  const SOCKET s = newSocket(asSockaddr(*at)->sa_family);
  if (s == INVALID_SOCKET) return err(lastError("listen tcp", where));
  auto ln = std::make_unique<WindowsTcpListener>(s);
  // Nobody else may bind the port beside us and take our connections.
  BOOL on = TRUE;
  // Must come before bind, which is when the system applies it.
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return err(lastError("listen tcp", where));
  }
  if (::bind(s, asSockaddr(*at), static_cast<int>(at->size)) != 0) return err(lastError("listen tcp", where));
  if (::listen(s, SOMAXCONN) != 0) return err(lastError("listen tcp", where));
  if (!ln->start()) return err(lastError("listen tcp", where));
  return std::unique_ptr<TcpListener>(std::move(ln));
}

}  // namespace korvane::platform
