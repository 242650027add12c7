// UDP sockets for IPv4 and IPv6 on one port, batched with recvmmsg and sendmmsg.
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/bind/bind.h"

namespace korvane::engine {
namespace {

constexpr std::size_t kBatch = 64;
constexpr int kSocketBuffer = 4 << 20;

std::string sysError(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

int openSocket(int family, std::uint16_t port, int& error) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  int one = 1;
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Bigger buffers ride out bursts at line rate; the forced variants need privileges.
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    if (::setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer) < 0)
      ::setsockopt(fd, SOL_SOCKET, opt == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF, &kSocketBuffer,
                   sizeof kSocketBuffer);
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  auto e = fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  return e ? e->port : 0;
}

class UdpBind : public Bind {
 public:
  UdpBind(std::vector<int> fds, std::vector<int> families, int wake, std::uint16_t port)
      : fds_(std::move(fds)), families_(std::move(families)), wake_(wake), port_(port) {}
  ~UdpBind() override {
    close();
    for (int fd : fds_) ::close(fd);
    ::close(wake_);
  }
  std::uint16_t port() const override { return port_; }
  std::size_t socketCount() const override { return fds_.size(); }

  Result<std::size_t> receive(std::size_t which, std::span<ReceivedDatagram> out) override {
    int fd = fds_[which];
    std::size_t n = std::min(out.size(), kBatch);
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    sockaddr_storage addrs[kBatch];
    for (std::size_t i = 0; i < n; ++i) {
      iovs[i] = {out[i].buffer.data(), out[i].buffer.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
    }
    for (;;) {
      if (closed_.load()) return err("bind closed");
      int r = ::recvmmsg(fd, msgs, unsigned(n), MSG_DONTWAIT, nullptr);
      if (r > 0) {
        std::size_t kept = 0;
        for (int i = 0; i < r; ++i) {
          if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
          auto src = fromSockaddr(reinterpret_cast<sockaddr*>(&addrs[i]));
          if (!src) continue;
          if (kept != std::size_t(i)) std::swap(out[kept].buffer, out[i].buffer);
          out[kept].size = msgs[i].msg_len;
          out[kept].source = *src;
          ++kept;
        }
        if (kept) return kept;
        continue;
      }
      if (r < 0 && errno != EAGAIN && errno != EINTR && errno != ECONNREFUSED)
        return err(sysError("recvmmsg"), errno);
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return err(sysError("poll"), errno);
    }
  }

  Status send(std::span<OutgoingDatagram> datagrams) override {
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    sockaddr_storage addrs[kBatch];
    std::size_t i = 0;
    while (i < datagrams.size()) {
      if (closed_.load()) return err("bind closed");
      // One sendmmsg per run of datagrams of the same family.
      int family = datagrams[i].destination.address.family == 4 ? AF_INET : AF_INET6;
      int fd = fdFor(family);
      std::size_t n = 0;
      while (i + n < datagrams.size() && n < kBatch &&
             (datagrams[i + n].destination.address.family == 4 ? AF_INET : AF_INET6) == family) {
        const auto& d = datagrams[i + n];
        iovs[n] = {const_cast<std::uint8_t*>(d.data.data()), d.data.size()};
        msgs[n] = {};
        msgs[n].msg_hdr.msg_iov = &iovs[n];
        msgs[n].msg_hdr.msg_iovlen = 1;
        msgs[n].msg_hdr.msg_name = &addrs[n];
        msgs[n].msg_hdr.msg_namelen = toSockaddr(d.destination, addrs[n]);
        ++n;
      }
      if (fd < 0) {  // no socket of that family: those datagrams cannot leave
        i += n;
        continue;
      }
      std::size_t done = 0;
      int stalls = 0;
      while (done < n) {
        int r = ::sendmmsg(fd, msgs + done, unsigned(n - done), 0);
        if (r > 0) {
          for (int k = 0; k < r; ++k) datagrams[i + done + std::size_t(k)].sent = true;
          done += std::size_t(r);
          continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN && stalls++ < 50) {
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 20);
          continue;
        }
        ++done;  // the system refused this one (unreachable, too big, ...): drop it
      }
      i += n;
    }
    return {};
  }

  Status setMark(std::uint32_t mark) override {
    for (int fd : fds_) {
      if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0)
        return err(sysError("set fwmark"), errno);
    }
    return {};
  }

  void close() override {
    if (!closed_.exchange(true)) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto r = ::write(wake_, &one, sizeof one);
    }
  }

 private:
  int fdFor(int family) const {
    for (std::size_t i = 0; i < fds_.size(); ++i)
      if (families_[i] == family) return fds_[i];
    return -1;
  }

  std::vector<int> fds_;
  std::vector<int> families_;
  int wake_;
  std::uint16_t port_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<Bind>> openUdpBind(std::uint16_t port) {
  // With port 0 the IPv4 socket picks the port and IPv6 must get the same one; a few
  // tries cover the rare case where another program already holds it on IPv6.
  for (int attempt = 0; attempt < 10; ++attempt) {
    int e4 = 0, e6 = 0;
    int fd4 = openSocket(AF_INET, port, e4);
    if (fd4 < 0) {
      errno = e4;
      return err(sysError("listen on udp port " + std::to_string(port)), e4);
    }
    std::uint16_t actual = boundPort(fd4);
    int fd6 = openSocket(AF_INET6, actual, e6);
    if (fd6 < 0 && e6 == EADDRINUSE && port == 0) {
      ::close(fd4);
      continue;
    }
    if (fd6 < 0 && e6 == EADDRINUSE) {
      ::close(fd4);
      errno = e6;
      return err(sysError("listen on udp port " + std::to_string(port)), e6);
    }
    std::vector<int> fds{fd4}, fams{AF_INET};
    if (fd6 >= 0) {  // a system without IPv6 still gets an IPv4 binding
      fds.push_back(fd6);
      fams.push_back(AF_INET6);
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      auto e = errno;
      for (int fd : fds) ::close(fd);
      errno = e;
      return err(sysError("eventfd"), e);
    }
    return std::unique_ptr<Bind>(new UdpBind(std::move(fds), std::move(fams), wake, actual));
  }
  return err("listen on udp: no port free for both IPv4 and IPv6", EADDRINUSE);
}

}  // namespace korvane::engine
