// Winsock UDP sockets for IPv4 and IPv6 on one port. Receiving drains every queued datagram
// with WSARecvMsg before it waits on the socket's event, so one wake-up yields a batch. Where
// the system offers UDP segmentation offload, runs of equal-sized datagrams to one destination
// leave in one WSASendMsg, and with receive coalescing one WSARecvMsg may bring many datagrams
// that are split here again; elsewhere each datagram is its own call.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/bind/bind.h"
#include "platform/windows/win_util.h"

namespace korvane::engine {
namespace {

using platform::windows_detail::winError;

// Socket options of the UDP level that older headers lack (values as the system defines them).
constexpr int kUdpSendMsgSize = 2;            // UDP_SEND_MSG_SIZE: segment size of a USO send
constexpr int kUdpRecvMaxCoalescedSize = 3;   // UDP_RECV_MAX_COALESCED_SIZE: turns on URO
constexpr int kUdpCoalescedInfo = 3;          // UDP_COALESCED_INFO: segment size of a URO receive

constexpr std::size_t kMaxSegments = 64;      // datagrams per USO send
constexpr std::size_t kMaxGsoBytes = 65000;   // payload of one USO send
constexpr std::size_t kRecvMessages = 16;     // datagrams drained per receive() call
// Room for the largest datagram whether or not the system coalesces, so nothing a peer may
// send is cut short.
constexpr std::size_t kRecvBufferSize = 65536;
constexpr int kSocketBuffer = 8 << 20;         // as on Linux

struct Socket {
  SOCKET s = INVALID_SOCKET;
  int family = 0;
  WSAEVENT ready = WSA_INVALID_EVENT;
  bool coalesced = false;  // receive coalescing on
  bool segmented = false;  // send segmentation available
  std::unique_ptr<std::uint8_t[]> buffers;  // receive memory, made on first use
};

// The configuration protocol answers with errno values, not Winsock codes.
int errnoOf(DWORD code) {
  switch (code) {
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEACCES: return EACCES;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    default: return EIO;
  }
}

LPFN_WSARECVMSG recvMsgFunction(SOCKET s) {
  GUID id = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG fn = nullptr;
  DWORD bytes = 0;
  if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &bytes, nullptr,
                 nullptr) != 0)
    return nullptr;
  return fn;
}

Result<Socket> openSocket(int family, std::uint16_t port) {
  Socket sock;
  sock.family = family;
  sock.s = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  auto fail = [&](DWORD code) {
    if (sock.s != INVALID_SOCKET) ::closesocket(sock.s);
    if (sock.ready != WSA_INVALID_EVENT) ::WSACloseEvent(sock.ready);
    return err(winError("listen on", "udp port " + std::to_string(port), code).message(), errnoOf(code));
  };
  if (sock.s == INVALID_SOCKET) return fail(DWORD(::WSAGetLastError()));
  BOOL on = TRUE;
  if (family == AF_INET6)
    ::setsockopt(sock.s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
  // Nobody else may bind our port with SO_REUSEADDR and read the tunnel's datagrams.
  ::setsockopt(sock.s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  // A datagram to a closed port must not fail our next receive with a reset.
  BOOL off = FALSE;
  DWORD ignored = 0;
  ::WSAIoctl(sock.s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ignored, nullptr, nullptr);
  for (int opt : {SO_RCVBUF, SO_SNDBUF})
    ::setsockopt(sock.s, SOL_SOCKET, opt, reinterpret_cast<const char*>(&kSocketBuffer), sizeof kSocketBuffer);
  sockaddr_storage ss{};
  const unsigned len = toSockaddr(Endpoint{IpAddress{std::uint8_t(family == AF_INET ? 4 : 6), {}}, port}, ss);
  if (::bind(sock.s, reinterpret_cast<sockaddr*>(&ss), int(len)) != 0) return fail(DWORD(::WSAGetLastError()));
  sock.ready = ::WSACreateEvent();
  if (sock.ready == WSA_INVALID_EVENT) return fail(DWORD(::WSAGetLastError()));
  // Also makes the socket non-blocking.
  if (::WSAEventSelect(sock.s, sock.ready, FD_READ) != 0) return fail(DWORD(::WSAGetLastError()));
  DWORD coalesce = DWORD(kRecvBufferSize - 1);
  sock.coalesced = ::setsockopt(sock.s, IPPROTO_UDP, kUdpRecvMaxCoalescedSize,
                                reinterpret_cast<const char*>(&coalesce), sizeof coalesce) == 0;
  DWORD segment = 0;
  int segLen = sizeof segment;
  sock.segmented = ::getsockopt(sock.s, IPPROTO_UDP, kUdpSendMsgSize, reinterpret_cast<char*>(&segment),
                                &segLen) == 0;
  return sock;
}

std::uint16_t boundPort(SOCKET s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  auto e = fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  return e ? e->port : 0;
}

class WinsockBind : public Bind {
 public:
  WinsockBind(std::vector<Socket> sockets, WSAEVENT wake, LPFN_WSARECVMSG recvMsg, std::uint16_t port)
      : sockets_(std::move(sockets)), wake_(wake), recvMsg_(recvMsg), port_(port) {}
  ~WinsockBind() override {
    close();
    for (auto& s : sockets_) {
      ::closesocket(s.s);
      ::WSACloseEvent(s.ready);
    }
    ::WSACloseEvent(wake_);
  }
  std::uint16_t port() const override { return port_; }
  std::size_t socketCount() const override { return sockets_.size(); }

  Result<std::size_t> receive(std::size_t which, std::span<ReceivedDatagram> out) override {
    Socket& sock = sockets_[which];
    const std::size_t bufSize = kRecvBufferSize;
    if (!sock.buffers) sock.buffers.reset(new std::uint8_t[kRecvMessages * bufSize]);
    for (;;) {
      if (closed_.load()) return err("bind closed");
      std::size_t kept = 0;
      for (std::size_t slot = 0; slot < kRecvMessages && kept < out.size(); ++slot) {
        std::uint8_t* base = sock.buffers.get() + slot * bufSize;
        sockaddr_storage from{};
        alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(DWORD))];
        WSABUF data{ULONG(bufSize), reinterpret_cast<char*>(base)};
        WSAMSG msg{};
        msg.name = reinterpret_cast<sockaddr*>(&from);
        msg.namelen = sizeof from;
        msg.lpBuffers = &data;
        msg.dwBufferCount = 1;
        msg.Control = {sizeof control, control};
        DWORD got = 0;
        if (recvMsg_(sock.s, &msg, &got, nullptr, nullptr) != 0) {
          const int e = ::WSAGetLastError();
          if (e == WSAEMSGSIZE || e == WSAECONNRESET || e == WSAENETRESET) continue;  // drop it, go on
          if (e == WSAEWOULDBLOCK) break;
          if (kept) break;
          return err(winError("receive on", "udp port " + std::to_string(port_), DWORD(e)).message(), errnoOf(DWORD(e)));
        }
        if (msg.dwFlags & MSG_TRUNC) continue;
        auto src = fromSockaddr(reinterpret_cast<sockaddr*>(&from));
        if (!src) continue;
        std::size_t segment = got;
        for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c; c = WSA_CMSG_NXTHDR(&msg, c)) {
          if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == kUdpCoalescedInfo) {
            DWORD seg = 0;
            std::memcpy(&seg, WSA_CMSG_DATA(c), sizeof seg);
            if (seg > 0) segment = seg;
          }
        }
        for (std::size_t off = 0; off < got && kept < out.size(); off += segment) {
          const std::size_t len = std::min<std::size_t>(segment, got - off);
          out[kept].buffer = {base + off, len};
          out[kept].size = len;
          out[kept].source = *src;
          ++kept;
        }
      }
      if (kept) return kept;
      WSAEVENT events[2] = {sock.ready, wake_};
      if (::WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE) == WSA_WAIT_FAILED)
        return err(winError("wait on", "udp port " + std::to_string(port_), DWORD(::WSAGetLastError())));
      // Clears the recorded event so Winsock signals the next arrival; whatever came in
      // meanwhile is read by the next pass.
      WSANETWORKEVENTS happened{};
      ::WSAEnumNetworkEvents(sock.s, sock.ready, &happened);
    }
  }

  Status send(std::span<OutgoingDatagram> datagrams) override {
    std::size_t i = 0;
    while (i < datagrams.size()) {
      if (closed_.load()) return err("bind closed");
      const int family = datagrams[i].destination.address.family == 4 ? AF_INET : AF_INET6;
      const Socket* sock = nullptr;
      for (auto& s : sockets_)
        if (s.family == family) sock = &s;
      // Consecutive datagrams to one destination, equal in size (the last may be shorter),
      // form one segmented send where the system can split it.
      std::size_t count = 1, bytes = datagrams[i].data.size();
      const std::size_t seg = datagrams[i].data.size();
      if (sock && sock->segmented && segmentation_.load(std::memory_order_relaxed)) {
        while (i + count < datagrams.size() && count < kMaxSegments &&
               datagrams[i + count].destination == datagrams[i].destination &&
               datagrams[i + count].data.size() <= seg && bytes + datagrams[i + count].data.size() <= kMaxGsoBytes) {
          bytes += datagrams[i + count].data.size();
          const bool shorter = datagrams[i + count].data.size() < seg;
          ++count;
          if (shorter) break;
        }
      }
      if (sock) sendGroup(*sock, datagrams.subspan(i, count), seg);
      i += count;
    }
    return {};
  }

  Status setMark(std::uint32_t) override { return {}; }  // Windows has no socket marks

  void close() override {
    if (!closed_.exchange(true)) ::WSASetEvent(wake_);
  }

 private:
  void sendGroup(const Socket& sock, std::span<OutgoingDatagram> group, std::size_t segment) {
    sockaddr_storage to{};
    const unsigned toLen = toSockaddr(group[0].destination, to);
    WSABUF bufs[kMaxSegments];
    for (std::size_t k = 0; k < group.size(); ++k)
      bufs[k] = {ULONG(group[k].data.size()), reinterpret_cast<char*>(const_cast<std::uint8_t*>(group[k].data.data()))};
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(DWORD))] = {};
    WSAMSG msg{};
    msg.name = reinterpret_cast<sockaddr*>(&to);
    msg.namelen = int(toLen);
    msg.lpBuffers = bufs;
    msg.dwBufferCount = DWORD(group.size());
    if (group.size() > 1) {
      msg.Control = {sizeof control, control};
      WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg);
      c->cmsg_level = IPPROTO_UDP;
      c->cmsg_type = kUdpSendMsgSize;
      c->cmsg_len = WSA_CMSG_LEN(sizeof(DWORD));
      const DWORD s32 = DWORD(segment);
      std::memcpy(WSA_CMSG_DATA(c), &s32, sizeof s32);
    }
    for (int attempt = 0;; ++attempt) {
      DWORD sent = 0;
      if (::WSASendMsg(sock.s, &msg, 0, &sent, nullptr, nullptr) == 0) {
        for (auto& d : group) d.sent = true;
        return;
      }
      const int e = ::WSAGetLastError();
      if (e == WSAEWOULDBLOCK && attempt < 50) {
        // The send buffer is full: give the system a moment to drain it (bounded).
        WSAPOLLFD p{sock.s, POLLWRNORM, 0};
        ::WSAPoll(&p, 1, 20);
        continue;
      }
      if (group.size() > 1 && (e == WSAEINVAL || e == WSAEOPNOTSUPP || e == WSAEMSGSIZE)) {
        // This path cannot segment for us: one datagram per call from now on.
        segmentation_.store(false);
        for (std::size_t k = 0; k < group.size(); ++k) sendGroup(sock, group.subspan(k, 1), group[k].data.size());
      }
      return;  // refused (unreachable, too big, ...): dropped
    }
  }

  std::vector<Socket> sockets_;
  WSAEVENT wake_;  // set once by close() and never reset
  LPFN_WSARECVMSG recvMsg_;
  std::uint16_t port_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> segmentation_{true};
};

}  // namespace

Result<std::unique_ptr<Bind>> openUdpBind(std::uint16_t port) {
  platform::windows_detail::ensureWinsock();
  // With port 0 the IPv4 socket picks the port and IPv6 must get the same one; a few tries
  // cover the rare case where another program already holds it on IPv6.
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto s4 = openSocket(AF_INET, port);
    if (!s4) return std::unexpected(s4.error());
    const std::uint16_t actual = boundPort(s4->s);
    auto s6 = openSocket(AF_INET6, actual);
    if (!s6 && s6.error().code() == EADDRINUSE) {
      ::closesocket(s4->s);
      ::WSACloseEvent(s4->ready);
      if (port == 0) continue;
      return std::unexpected(s6.error());
    }
    std::vector<Socket> sockets;
    sockets.push_back(std::move(*s4));
    if (s6) sockets.push_back(std::move(*s6));  // IPv4 alone still works
    LPFN_WSARECVMSG recvMsg = recvMsgFunction(sockets[0].s);
    WSAEVENT wake = ::WSACreateEvent();
    if (!recvMsg || wake == WSA_INVALID_EVENT) {
      const DWORD e = DWORD(::WSAGetLastError());
      for (auto& s : sockets) {
        ::closesocket(s.s);
        ::WSACloseEvent(s.ready);
      }
      if (wake != WSA_INVALID_EVENT) ::WSACloseEvent(wake);
      return err(winError("listen on", "udp port " + std::to_string(port), e).message(), errnoOf(e));
    }
    return std::unique_ptr<Bind>(new WinsockBind(std::move(sockets), wake, recvMsg, actual));
  }
  return err("listen on udp: no port free for both IPv4 and IPv6", EADDRINUSE);
}

}  // namespace korvane::engine
