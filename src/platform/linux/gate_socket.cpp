/*
 * Wraps IPv4 sockets for a loop built around poll. The sockets created here are non-blocking and
 * close-on-exec: callers wait in pollAll or waitOne, then accept, receive or send until told that
 * the call would block. A UDP socket connected to itself lets wake() interrupt such a wait, and
 * drainWake() must empty it afterwards or the next poll returns at once.
 */
#include "platform/gate_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/linux/errno_text.h"

namespace korvane::platform::gate_detail {
namespace {

using linux_detail::errnoError;
using linux_detail::errnoReason;

int fd(Sock s) { return static_cast<int>(s); }

// Reads the remote end when peer is true, else the local one. ip and port are written only on
// success.
bool endOf(int s, bool peer, std::string& ip, int& port) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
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

// With port 0 the kernel picks a free port, so bound is read back from the socket instead of
// copied from the argument.
Result<Sock> listenTcp(std::string_view ip, int port, int& bound) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return std::unexpected(errnoError("socket", "tcp", errno));
  const std::string address = std::string(ip) + ":" + std::to_string(port);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_pton needs a terminating NUL, which a string_view does not promise. It takes dotted
  // numbers only, so "localhost" is refused.
  const std::string ipText(ip);
  if (::inet_pton(AF_INET, ipText.c_str(), &a.sin_addr) != 1) {
    ::close(s);
    return err("listen tcp " + address + ": not an IPv4 address");
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(s, SOMAXCONN) != 0) {
    // Saved first because close() may overwrite errno.
    const int e = errno;
    ::close(s);
    return std::unexpected(errnoError("listen tcp", address, e));
  }
  std::string ignored;
  if (!endOf(s, false, ignored, bound)) {
    ::close(s);
    return err("listen tcp " + address + ": no bound port");
  }
  return s;
}

Accepted acceptOne(Sock listener, Sock& out, std::string& reason) {
  for (;;) {
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so both flags
    // are asked for again.
    const int s = ::accept4(fd(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s >= 0) {
      // Sends small writes at once instead of holding them back to be merged; a failure here does
      // not cost the connection.
      const int on = 1;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      out = s;
      return Accepted::socket;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return Accepted::none;
    reason = "accept: " + errnoReason(e);
    // These errors concern one connection or a passing shortage, so the listener stays usable and
    // the caller may try again later.
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED || e == EPROTO ||
        e == EPERM) {
      return Accepted::transient;
    }
    return Accepted::failed;
  }
}

// Compares text, so the "accept: " prefix must stay identical to the one acceptOne builds.
bool outOfDescriptors(const std::string& reason) {
  return reason == "accept: " + errnoReason(EMFILE) || reason == "accept: " + errnoReason(ENFILE);
}

Result<Sock> wakeSocket() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return std::unexpected(errnoError("socket", "udp", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  // The order matters: bind with port 0 picks a port, getsockname writes it into a, and connect
  // then aims the socket at itself. Once connected, it takes datagrams only from its own address.
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    const int e = errno;
    ::close(s);
    return std::unexpected(errnoError("wake socket", "", e));
  }
  return s;
}

// The result can be ignored: if the buffer is full, unread datagrams already keep the socket
// readable.
void wake(Sock s) {
  const char b = 1;
  (void)::send(fd(s), &b, 1, MSG_NOSIGNAL);
}

void drainWake(Sock s) {
  char b[64];
  // Each datagram takes one recv, so several wakes collapse into one; the empty non-blocking
  // socket ends the loop with an error.
  while (::recv(fd(s), b, sizeof(b), 0) > 0) {
  }
}

// For a non-zero size, 0 means the peer closed its side; kWouldBlock means poll again and -1 is a
// real failure.
long recvSome(Sock s, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd(s), data, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : -1;
  }
}

// May send less than size; the caller goes on from data plus the returned count.
long sendSome(Sock s, const char* data, std::size_t size) {
  for (;;) {
    // MSG_NOSIGNAL: a client that went away is an error to report, not a signal that ends us.
    const ssize_t n = ::send(fd(s), data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : -1;
  }
}

void closeSock(Sock s) {
  if (s != kNoSock) ::close(fd(s));
}

int pollAll(PollEntry* entries, std::size_t count, int timeoutMs) {
  std::vector<pollfd> fds(count);
  for (std::size_t i = 0; i < count; ++i) {
    fds[i] = {fd(entries[i].sock), static_cast<short>(entries[i].wantWrite ? POLLOUT : POLLIN), 0};
  }
  int rc;
  do {
    rc = ::poll(fds.data(), fds.size(), timeoutMs);
  } while (rc < 0 && errno == EINTR);
  // Writes every flag, so a timeout or failure clears those of an earlier round. Errors and
  // hang-ups also count as ready, and the next recv or send reports them.
  for (std::size_t i = 0; i < count; ++i) entries[i].ready = rc > 0 && fds[i].revents != 0;
  return rc < 0 ? -1 : rc;
}

// Gives 1 when ready, 0 on timeout and -1 when poll fails.
int waitOne(Sock s, bool write, int timeoutMs) {
  PollEntry e{s, write, false};
  const int rc = pollAll(&e, 1, timeoutMs);
  return rc < 0 ? -1 : (e.ready ? 1 : 0);
}

// The ends are read independently: if the peer is already gone, the local address is still filled
// in and the remote fields keep their initial values.
TcpEnds endsOf(Sock s) {
  TcpEnds ends;
  endOf(fd(s), false, ends.localIp, ends.localPort);
  endOf(fd(s), true, ends.remoteIp, ends.remotePort);
  return ends;
}

}  // namespace korvane::platform::gate_detail
