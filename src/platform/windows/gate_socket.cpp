/*
 * Wraps Winsock for a caller that serves TCP connections from a poll loop. A listener from
 * listenTcp and a socket from wakeSocket can wait together in pollAll; acceptOne then takes
 * connections, and recvSome and sendSome move their bytes without waiting. Calling wake makes the
 * wake socket readable and so ends a poll early, and drainWake empties it again. The caller owns
 * the returned sockets and ends them with closeSock.
 */
#include "platform/gate_socket.h"

// First, for its settings of the Windows headers (lean, no min and max macros).
#include "platform/windows/win_util.h"
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <vector>

namespace korvane::platform::gate_detail {
namespace {

using windows_detail::errorReason;
using windows_detail::winError;

SOCKET sk(Sock s) { return static_cast<SOCKET>(s); }

bool setNonBlocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

// Reads the peer's or the local address; ip and port are written only on success, and anything but
// IPv4 counts as failure.
bool endOf(SOCKET s, bool peer, std::string& ip, int& port) {
  sockaddr_in a{};
  int len = sizeof(a);
  if ((peer ? ::getpeername(s, reinterpret_cast<sockaddr*>(&a), &len)
            : ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len)) != 0 ||
      a.sin_family != AF_INET) {
    return false;
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text)) == nullptr) return false;
  ip = text;
  port = ntohs(a.sin_port);
  return true;
}

}  // namespace

Result<Sock> listenTcp(std::string_view ip, int port, int& bound) {
  windows_detail::ensureWinsock();
  const std::string address = std::string(ip) + ":" + std::to_string(port);
  // Child processes must not inherit the socket, or they could hold the port after it is closed
  // here.
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(winError("socket", "tcp", ::WSAGetLastError()));
  // No other program may bind the same port beside ours and take our connections.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  const std::string ipText(ip);
  if (::inet_pton(AF_INET, ipText.c_str(), &a.sin_addr) != 1) {
    ::closesocket(s);
    return err("listen tcp " + address + ": not an IPv4 address");
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(s, SOMAXCONN) != 0 ||
      !setNonBlocking(s)) {
    // Read before closesocket, which may overwrite the last error.
    const DWORD e = ::WSAGetLastError();
    ::closesocket(s);
    return std::unexpected(winError("listen tcp", address, e));
  }
  std::string ignored;
  // With port 0 the system picks a free port, so the real number is read back into bound.
  if (!endOf(s, false, ignored, bound)) {
    ::closesocket(s);
    return err("listen tcp " + address + ": no bound port");
  }
  return static_cast<Sock>(s);
}

// Sets out only for Accepted::socket and reason only for transient and failed.
Accepted acceptOne(Sock listener, Sock& out, std::string& reason) {
  const SOCKET s = ::accept(sk(listener), nullptr, nullptr);
  if (s != INVALID_SOCKET) {
    setNonBlocking(s);
    const BOOL on = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
    out = static_cast<Sock>(s);
    return Accepted::socket;
  }
  const int e = ::WSAGetLastError();
  if (e == WSAEWOULDBLOCK) return Accepted::none;
  reason = "accept: " + errorReason(static_cast<DWORD>(e));
  // These concern a shortage of sockets or buffers, an interrupted call or a client that left
  // early, not the listener itself, so accepting can be tried again.
  if (e == WSAEMFILE || e == WSAENOBUFS || e == WSAECONNABORTED || e == WSAECONNRESET || e == WSAEINTR) {
    return Accepted::transient;
  }
  return Accepted::failed;
}

// Compares with the text acceptOne builds, so the prefix must change in both places together.
bool outOfDescriptors(const std::string& reason) { return reason == "accept: " + errorReason(WSAEMFILE); }

// A UDP socket on loopback connected to its own address: port 0 lets the system choose,
// getsockname fills in the choice, and connect then limits it to datagrams from itself.
Result<Sock> wakeSocket() {
  windows_detail::ensureWinsock();
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(winError("socket", "udp", ::WSAGetLastError()));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof(a);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || !setNonBlocking(s)) {
    const DWORD e = ::WSAGetLastError();
    ::closesocket(s);
    return std::unexpected(winError("wake socket", "", e));
  }
  return static_cast<Sock>(s);
}

void wake(Sock s) {
  const char b = 1;
  (void)::send(sk(s), &b, 1, 0);
}

// Takes one datagram per turn until recv would block, so many wakes collapse into one. On a
// blocking socket the loop would hang.
void drainWake(Sock s) {
  char b[64];
  while (::recv(sk(s), b, sizeof(b), 0) > 0) {
  }
}

// Returns the byte count, 0 once the peer has closed its side, kWouldBlock or -1. Winsock takes an
// int length, so a 3 GiB request is cut to 1 GiB.
long recvSome(Sock s, char* data, std::size_t size) {
  const int n = ::recv(sk(s), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  if (n >= 0) return n;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
}

// May accept fewer bytes than given; the caller has to send the rest.
long sendSome(Sock s, const char* data, std::size_t size) {
  const int n = ::send(sk(s), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  if (n >= 0) return n;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
}

void closeSock(Sock s) {
  if (s != kNoSock) ::closesocket(sk(s));
}

int pollAll(PollEntry* entries, std::size_t count, int timeoutMs) {
  std::vector<WSAPOLLFD> fds(count);
  for (std::size_t i = 0; i < count; ++i) {
    // WSAPoll skips entries whose socket is negative, as poll does.
    fds[i].fd = entries[i].sock == kNoSock ? INVALID_SOCKET : sk(entries[i].sock);
    fds[i].events = static_cast<SHORT>(entries[i].wantWrite ? POLLWRNORM : POLLRDNORM);
  }
  const int rc = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
  for (std::size_t i = 0; i < count; ++i) {
    // Errors and hang-ups count as ready too, so the next read or write on the socket meets them.
    // After a time-out or a failed poll every flag is false.
    entries[i].ready = rc > 0 && entries[i].sock != kNoSock && fds[i].revents != 0;
  }
  return rc == SOCKET_ERROR ? -1 : rc;
}

// Gives 1 when ready, 0 when the time ran out and -1 when polling failed.
int waitOne(Sock s, bool write, int timeoutMs) {
  PollEntry e{s, write, false};
  const int rc = pollAll(&e, 1, timeoutMs);
  return rc < 0 ? -1 : (e.ready ? 1 : 0);
}

// An end that cannot be read keeps the initial values of TcpEnds, and no error is reported.
TcpEnds endsOf(Sock s) {
  TcpEnds ends;
  endOf(sk(s), false, ends.localIp, ends.localPort);
  endOf(sk(s), true, ends.remoteIp, ends.remotePort);
  return ends;
}

}  // namespace korvane::platform::gate_detail
