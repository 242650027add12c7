#include "platform/udp.h"

#include "platform/socket_address.h"

#include <mswsock.h>

#include "platform/windows/win_util.h"

#include <atomic>
#include <mutex>
#include <string>

namespace korvane::platform {

using socket_detail::asSockaddr;
using windows_detail::winError;

namespace {

// Receiving waits on two events: the socket's readiness and a wake-up that shutdown() sets
// and never resets, so every later wait returns at once as well.
class WindowsUdpSocket final : public UdpSocket {
 public:
  WindowsUdpSocket(SOCKET s, WSAEVENT ready, WSAEVENT wake) : s_(s), ready_(ready), wake_(wake) {}
  ~WindowsUdpSocket() override { (void)close(); }

  std::string localAddress() const override {
    UdpAddress a;
    int len = static_cast<int>(sizeof(a.storage));
    if (::getsockname(s_, reinterpret_cast<sockaddr*>(a.storage.data()), &len) != 0) return "";
    a.size = static_cast<std::uint32_t>(len);
    return udpAddressText(a);
  }

  Result<std::size_t> receiveFrom(std::span<std::uint8_t> buffer, UdpAddress& sender) override {
    for (;;) {
      if (stopped_.load(std::memory_order_acquire)) return err("read udp: use of closed socket");
      int len = static_cast<int>(sizeof(sender.storage));
      const int n = ::recvfrom(s_, reinterpret_cast<char*>(buffer.data()),
                               static_cast<int>(buffer.size()), 0,
                               reinterpret_cast<sockaddr*>(sender.storage.data()), &len);
      if (n >= 0) {
        sender.size = static_cast<std::uint32_t>(len);
        return static_cast<std::size_t>(n);
      }
      const int e = ::WSAGetLastError();
      if (e == WSAEMSGSIZE) {
        // The datagram was longer than the buffer: what fits was copied, the rest is dropped.
        sender.size = static_cast<std::uint32_t>(len);
        return buffer.size();
      }
      if (e != WSAEWOULDBLOCK) return err(winError("read udp", "", static_cast<DWORD>(e)));
      WSAEVENT events[2] = {ready_, wake_};
      const DWORD w = ::WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE);
      if (w == WSA_WAIT_FAILED) return err(winError("wait udp", "", static_cast<DWORD>(::WSAGetLastError())));
      // Clears the recorded network events together with the event object, so Winsock
      // signals the next arrival again; the next try reads whatever is queued, so nothing that
      // came in meanwhile is lost.
      WSANETWORKEVENTS happened{};
      ::WSAEnumNetworkEvents(s_, ready_, &happened);
    }
  }

  Status sendTo(std::span<const std::uint8_t> data, const UdpAddress& to) override {
    const int n = ::sendto(s_, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()),
                           0, asSockaddr(to), static_cast<int>(to.size));
    if (n == SOCKET_ERROR) {
      return err(winError("write udp", udpAddressText(to), static_cast<DWORD>(::WSAGetLastError())));
    }
    return {};
  }

  void shutdown() override {
    stopped_.store(true, std::memory_order_release);
    ::WSASetEvent(wake_);
  }

  Status close() override {
    stopped_.store(true, std::memory_order_release);
    if (s_ == INVALID_SOCKET) return {};
    const int rc = ::closesocket(s_);
    const int e = ::WSAGetLastError();
    ::WSACloseEvent(ready_);
    ::WSACloseEvent(wake_);
    s_ = INVALID_SOCKET;
    if (rc != 0) return err(winError("close udp", "", static_cast<DWORD>(e)));
    return {};
  }

 private:
  SOCKET s_;
  WSAEVENT ready_;
  WSAEVENT wake_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

void socket_detail::startSockets() { windows_detail::ensureWinsock(); }

std::string socket_detail::resolverReason(int code) {
  return windows_detail::errorReason(static_cast<DWORD>(code));
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::bind(const UdpAddress& local) {
  windows_detail::ensureWinsock();
  const std::string where = udpAddressText(local);
  const int family = asSockaddr(local)->sa_family;
  SOCKET s = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return err(winError("listen udp", where, static_cast<DWORD>(::WSAGetLastError())));
  auto fail = [&](const char* op) {
    const int e = ::WSAGetLastError();
    ::closesocket(s);
    return err(winError(op, where, static_cast<DWORD>(e)));
  };
  // Without this another program could bind the same port with SO_REUSEADDR and take over
  // the datagrams meant for us.
  BOOL on = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return fail("listen udp");
  }
  // A datagram sent to a closed port makes Windows fail the next receive with a connection
  // reset; a server must keep receiving from everybody else.
  BOOL off = FALSE;
  DWORD ignored = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ignored, nullptr, nullptr);
  // The same receive buffer as on Linux, so a burst of queries is queued rather than dropped;
  // the system may grant less than asked, which is no failure.
  const int receiveBuffer = kUdpReceiveBufferBytes;
  (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                     sizeof receiveBuffer);
  if (::bind(s, asSockaddr(local), static_cast<int>(local.size)) != 0) return fail("listen udp");
  WSAEVENT ready = ::WSACreateEvent();
  if (ready == WSA_INVALID_EVENT) return fail("listen udp");
  WSAEVENT wake = ::WSACreateEvent();
  if (wake == WSA_INVALID_EVENT) {
    ::WSACloseEvent(ready);
    return fail("listen udp");
  }
  // Also makes the socket non-blocking, so a full send buffer is an error instead of a wait.
  if (::WSAEventSelect(s, ready, FD_READ) != 0) {
    ::WSACloseEvent(ready);
    ::WSACloseEvent(wake);
    return fail("listen udp");
  }
  return std::unique_ptr<UdpSocket>(new WindowsUdpSocket(s, ready, wake));
}

}  // namespace korvane::platform
