// UDP sockets for IPv4 and IPv6 on one port, batched with recvmmsg and sendmmsg. Where the
// kernel offers it, runs of equal-sized datagrams to one destination leave as one UDP GSO
// send and arrive coalesced by UDP GRO, so the stack works per batch, not per packet.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/bind/bind.h"
#include "engine/processors.h"

namespace korvane::engine {
namespace {

constexpr std::size_t kSendBatch = 64;      // messages per sendmmsg
constexpr std::size_t kMaxSegments = 64;    // datagrams per GSO send
constexpr std::size_t kMaxGsoBytes = 65000; // payload of one GSO send
constexpr std::size_t kRecvMessages = 16;   // messages per recvmmsg
// Bytes one receive aims to bring. Every datagram of a batch waits until the whole batch is
// decrypted and written, so under a bulk transfer the batch is latency: 16 coalesced
// messages were up to a megabyte, half a millisecond of crypto. Small datagrams still come
// many to a call.
constexpr std::size_t kRecvBatchBytes = 128 << 10;
constexpr std::size_t kRecvBufferSize = 65536;
constexpr int kSocketBuffer = 8 << 20;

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

struct Socket {
  int fd = -1;
  int family = 0;
  bool gro = false;
  // Average size of the messages of the last receive; by the one thread receiving.
  std::size_t recentMessageBytes = 0;
};

// Receive memory of the calling thread, allocated on first use and left uninitialised so idle
// pages stay unmapped. Per thread, so one receiver's datagrams stay put while another
// receives on the same socket.
std::uint8_t* threadReceiveBuffers() {
  thread_local std::unique_ptr<std::uint8_t[]> buffers;
  if (!buffers) buffers.reset(new std::uint8_t[kRecvMessages * kRecvBufferSize]);
  return buffers.get();
}

class UdpBind : public Bind {
 public:
  UdpBind(std::vector<Socket> sockets, int wake, std::uint16_t port)
      : sockets_(std::move(sockets)), wake_(wake), port_(port) {}
  ~UdpBind() override {
    close();
    for (auto& s : sockets_) ::close(s.fd);
    ::close(wake_);
  }
  std::uint16_t port() const override { return port_; }
  std::size_t socketCount() const override { return sockets_.size(); }
  std::size_t receiversPerSocket() const override { return dataPathWorkers(); }

  Result<std::size_t> receive(std::size_t which, std::span<ReceivedDatagram> out) override {
    Socket& sock = sockets_[which];
    // Room for the largest datagram either way, so no size the peer may send is cut short.
    std::size_t bufSize = kRecvBufferSize;
    std::uint8_t* buffers = threadReceiveBuffers();
    // With GRO one message may hold up to 64 datagrams; ask for no more than fit in `out`.
    std::size_t n = sock.gro ? std::min(kRecvMessages, std::max<std::size_t>(1, out.size() / kMaxSegments))
                             : std::min(kRecvMessages, out.size());
    if (sock.recentMessageBytes)
      n = std::clamp<std::size_t>(kRecvBatchBytes / sock.recentMessageBytes, 1, n);
    mmsghdr msgs[kRecvMessages];
    iovec iovs[kRecvMessages];
    sockaddr_storage addrs[kRecvMessages];
    alignas(cmsghdr) char control[kRecvMessages][CMSG_SPACE(sizeof(int))];
    for (std::size_t i = 0; i < n; ++i) {
      iovs[i] = {buffers + i * bufSize, bufSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    for (;;) {
      if (closed_.load()) return err("bind closed");
      int r = ::recvmmsg(sock.fd, msgs, unsigned(n), MSG_DONTWAIT, nullptr);
      if (r > 0) {
        std::size_t bytes = 0;
        for (int i = 0; i < r; ++i) bytes += msgs[i].msg_len;
        sock.recentMessageBytes = std::max<std::size_t>(1, bytes / std::size_t(r));
        std::size_t kept = 0;
        for (int i = 0; i < r && kept < out.size(); ++i) {
          auto& h = msgs[i].msg_hdr;
          if (h.msg_flags & MSG_TRUNC) continue;
          auto src = fromSockaddr(reinterpret_cast<sockaddr*>(&addrs[i]));
          if (!src) continue;
          std::size_t total = msgs[i].msg_len, segment = total;
          for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
              int gso = 0;
              std::memcpy(&gso, CMSG_DATA(c), sizeof gso);
              if (gso > 0) segment = std::size_t(gso);
            }
          }
          std::uint8_t* base = static_cast<std::uint8_t*>(iovs[i].iov_base);
          for (std::size_t off = 0; off < total && kept < out.size(); off += segment) {
            std::size_t len = std::min(segment, total - off);
            out[kept].buffer = {base + off, len};
            out[kept].size = len;
            out[kept].source = *src;
            ++kept;
          }
        }
        if (kept) return kept;
        continue;
      }
      if (r < 0 && errno != EAGAIN && errno != EINTR && errno != ECONNREFUSED)
        return err(sysError("recvmmsg"), errno);
      pollfd p[2] = {{sock.fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return err(sysError("poll"), errno);
    }
  }

  Status send(std::span<OutgoingDatagram> datagrams) override {
    std::size_t i = 0;
    while (i < datagrams.size()) {
      if (closed_.load()) return err("bind closed");
      int family = familyOf(datagrams[i]);
      const Socket* sock = socketFor(family);
      std::size_t j = i;
      while (j < datagrams.size() && familyOf(datagrams[j]) == family) ++j;
      if (sock) sendRun(*sock, datagrams.subspan(i, j - i));
      i = j;
    }
    return {};
  }

  Status setMark(std::uint32_t mark) override {
    for (auto& s : sockets_) {
      if (::setsockopt(s.fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0)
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
  static int familyOf(const OutgoingDatagram& d) {
    return d.destination.address.family == 4 ? AF_INET : AF_INET6;
  }
  const Socket* socketFor(int family) const {
    for (auto& s : sockets_)
      if (s.family == family) return &s;
    return nullptr;
  }

  // Datagrams of one family: consecutive ones to the same destination with the same size
  // (the last may be shorter) form one GSO message.
  void sendRun(const Socket& sock, std::span<OutgoingDatagram> run) {
    struct Group {
      std::size_t first, count, segment;
    };
    std::size_t i = 0;
    while (i < run.size()) {
      mmsghdr msgs[kSendBatch];
      sockaddr_storage addrs[kSendBatch];
      alignas(cmsghdr) char control[kSendBatch][CMSG_SPACE(sizeof(std::uint16_t))];
      iovec iovs[kSendBatch * 4];
      std::vector<iovec> bigIovs;
      Group groups[kSendBatch];
      std::size_t m = 0, iovUsed = 0;
      bigIovs.reserve(run.size() - i);
      while (i < run.size() && m < kSendBatch) {
        std::size_t seg = run[i].data.size(), count = 1, bytes = seg;
        if (gso_.load(std::memory_order_relaxed)) {
          while (i + count < run.size() && count < kMaxSegments &&
                 run[i + count].destination == run[i].destination &&
                 run[i + count].data.size() <= seg && bytes + run[i + count].data.size() <= kMaxGsoBytes) {
            bytes += run[i + count].data.size();
            bool shorter = run[i + count].data.size() < seg;
            ++count;
            if (shorter) break;  // only the last segment may be shorter
          }
        }
        iovec* iv;
        if (count == 1 && iovUsed < std::size(iovs)) {
          iv = &iovs[iovUsed++];
        } else {
          bigIovs.resize(bigIovs.size() + count);
          iv = &bigIovs[bigIovs.size() - count];
        }
        for (std::size_t k = 0; k < count; ++k)
          iv[k] = {const_cast<std::uint8_t*>(run[i + k].data.data()), run[i + k].data.size()};
        msgs[m] = {};
        auto& h = msgs[m].msg_hdr;
        h.msg_iov = iv;
        h.msg_iovlen = count;
        h.msg_name = &addrs[m];
        h.msg_namelen = toSockaddr(run[i].destination, addrs[m]);
        if (count > 1) {
          h.msg_control = control[m];
          h.msg_controllen = sizeof control[m];
          cmsghdr* c = CMSG_FIRSTHDR(&h);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
          std::uint16_t s16 = std::uint16_t(seg);
          std::memcpy(CMSG_DATA(c), &s16, sizeof s16);
        }
        groups[m] = {i, count, seg};
        ++m;
        i += count;
      }
      std::size_t done = 0;
      int stalls = 0;
      while (done < m) {
        int r = ::sendmmsg(sock.fd, msgs + done, unsigned(m - done), 0);
        if (r > 0) {
          for (int k = 0; k < r; ++k) {
            auto& g = groups[done + std::size_t(k)];
            for (std::size_t x = 0; x < g.count; ++x) run[g.first + x].sent = true;
          }
          done += std::size_t(r);
          continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN && stalls++ < 50) {
          pollfd p{sock.fd, POLLOUT, 0};
          ::poll(&p, 1, 20);
          continue;
        }
        if ((errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) && groups[done].count > 1) {
          // The path cannot segment for us: send this group one by one from now on.
          gso_.store(false);
          auto& g = groups[done];
          sendRun(sock, run.subspan(g.first, g.count));
          ++done;
          continue;
        }
        ++done;  // the system refused this one (unreachable, too big, ...): drop it
      }
    }
  }

  std::vector<Socket> sockets_;
  int wake_;
  std::uint16_t port_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> gso_{true};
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
    std::vector<Socket> sockets;
    sockets.push_back({fd4, AF_INET, false});
    if (fd6 >= 0) sockets.push_back({fd6, AF_INET6, false});  // IPv4 alone still works
    for (auto& s : sockets) {
      int one = 1;
      s.gro = ::setsockopt(s.fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      auto e = errno;
      for (auto& s : sockets) ::close(s.fd);
      errno = e;
      return err(sysError("eventfd"), e);
    }
    return std::unique_ptr<Bind>(new UdpBind(std::move(sockets), wake, actual));
  }
  return err("listen on udp: no port free for both IPv4 and IPv6", EADDRINUSE);
}

}  // namespace korvane::engine
