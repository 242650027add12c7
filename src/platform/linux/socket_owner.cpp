/*
 * Decides whether the process at the far end of a TCP connection runs as the same user as this
 * one, by asking the kernel who owns the far socket. Both ends must be on this machine, since the
 * far socket is looked up in the local kernel with the ends swapped. peerIsSameUser tries the
 * netlink look-up first and reads /proc/net/tcp after any failure of it. Nothing is kept between
 * calls. raiseOpenFileLimit stands apart and changes the descriptor limit of the whole process.
 */
#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/linux/errno_text.h"

namespace korvane::platform {
namespace {

using linux_detail::errnoError;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The kernel's own answer: one exact look-up of the connecting socket by its four ends, which
// costs the same however many sockets the system has.
Result<std::uint32_t> diagOwner(const TcpEnds& ends) {
  Fd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (sock.get() < 0) return std::unexpected(errnoError("socket", "sock_diag", errno));
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } msg{};
  // The length covers header and request together: 16 and 56 bytes give 72.
  msg.header.nlmsg_len = sizeof(msg);
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST;
  msg.header.nlmsg_seq = 1;
  msg.request.sdiag_family = AF_INET;
  msg.request.sdiag_protocol = IPPROTO_TCP;
  msg.request.idiag_states = ~0u;
  // The connecting socket: its source is our remote end, its destination our local end.
  msg.request.id.idiag_sport = htons(static_cast<std::uint16_t>(ends.remotePort));
  msg.request.id.idiag_dport = htons(static_cast<std::uint16_t>(ends.localPort));
  // inet_pton with AF_INET takes only dotted IPv4 text, so an IPv6 end stops here, and it stores
  // the bytes in network order already.
  if (::inet_pton(AF_INET, ends.remoteIp.c_str(), &msg.request.id.idiag_src[0]) != 1 ||
      ::inet_pton(AF_INET, ends.localIp.c_str(), &msg.request.id.idiag_dst[0]) != 1) {
    return err("sock_diag: not an IPv4 connection");
  }
  // A zero cookie would be compared with the socket's own and fail to match; this value turns that
  // comparison off.
  msg.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return std::unexpected(errnoError("sendto", "sock_diag", errno));
  }
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(sock.get(), buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errnoError("recv", "sock_diag", errno));
    auto len = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return err("sock_diag: short error");
        // Netlink carries errno values negated: -2 becomes 2, ENOENT, when no socket matches.
        return std::unexpected(errnoError("sock_diag", "lookup", -e->error));
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
      }
      if (h->nlmsg_type == NLMSG_DONE) return err("sock_diag: no such socket");
    }
    // NLMSG_NEXT lowers len for each message passed over, so an unchanged len means not even one
    // whole message was found. If some were skipped, the next recv looks for the answer.
    if (len == static_cast<unsigned int>(n)) return err("sock_diag: unreadable answer");
  }
}

// Kernels without the diag module still print the table; slower with many sockets.
Result<std::uint32_t> tableOwner(const TcpEnds& ends) {
  std::ifstream in("/proc/net/tcp");
  if (!in) return std::unexpected(errnoError("open", "/proc/net/tcp", errno));
  std::ostringstream text;
  text << in.rdbuf();
  // The connecting socket's line: local is our remote end, remote is our local end.
  auto uid = procNetTcpOwner(text.str(), ends.remoteIp, ends.remotePort, ends.localIp, ends.localPort);
  if (!uid) return err("/proc/net/tcp: no such socket");
  return *uid;
}

}  // namespace

// An error means the owner is unknown, which is not the same as false. If both look-ups fail, the
// caller sees the netlink error and not the table's.
Result<bool> peerIsSameUser(const TcpEnds& ends) {
  auto uid = diagOwner(ends);
  if (!uid) {
    auto fallback = tableOwner(ends);
    if (!fallback) return std::unexpected(wrap(uid.error(), "socket owner: "));
    uid = fallback;
  }
  return *uid == ::geteuid();
}

bool socketOwnersKnown() { return true; }

// Returns the soft limit in force afterwards: with soft 1024 and hard 4096 it gives 4096, or still
// 1024 if setrlimit refuses. 0 means the limit could not be read.
std::uint64_t raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace korvane::platform
