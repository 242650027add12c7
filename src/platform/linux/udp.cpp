#include "platform/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/linux/errno_text.h"

namespace korvane::platform {

namespace {

using linux_detail::errnoError;

static_assert(sizeof(sockaddr_in6) <= sizeof(UdpAddress::storage));
static_assert(sizeof(sockaddr_in) <= sizeof(UdpAddress::storage));

const sockaddr* asSockaddr(const UdpAddress& a) {
  return reinterpret_cast<const sockaddr*>(a.storage.data());
}

class LinuxUdpSocket final : public UdpSocket {
 public:
  LinuxUdpSocket(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~LinuxUdpSocket() override { (void)close(); }

  std::string localAddress() const override {
    UdpAddress a;
    socklen_t len = sizeof(a.storage);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(a.storage.data()), &len) != 0) return "";
    a.size = len;
    return udpAddressText(a);
  }

  Result<std::size_t> receiveFrom(std::span<std::uint8_t> buffer, UdpAddress& sender) override {
    for (;;) {
      if (stopped_.load(std::memory_order_acquire)) return err("read udp: use of closed socket");
      // Drain what is queued before sleeping in poll: under load this keeps one system call
      // per datagram.
      socklen_t len = sizeof(sender.storage);
      const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(sender.storage.data()), &len);
      if (n >= 0) {
        sender.size = len;
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return err(errnoError("read udp", "", errno));
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return err(errnoError("poll udp", "", errno));
    }
  }

  Status sendTo(std::span<const std::uint8_t> data, const UdpAddress& to) override {
    for (;;) {
      const ssize_t n =
          ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, asSockaddr(to), to.size);
      if (n >= 0) return {};
      if (errno != EINTR) return err(errnoError("write udp", udpAddressText(to), errno));
    }
  }

  void shutdown() override {
    stopped_.store(true, std::memory_order_release);
    // The counter stays above zero, so every later poll on it returns at once as well.
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
  }

  Status close() override {
    stopped_.store(true, std::memory_order_release);
    if (fd_ < 0) return {};
    const int rc = ::close(fd_);
    const int closeErrno = errno;
    ::close(wake_);
    fd_ = -1;
    wake_ = -1;
    if (rc != 0) return err(errnoError("close udp", "", closeErrno));
    return {};
  }

 private:
  int fd_;
  int wake_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

Result<UdpAddress> resolveUdpAddress(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return err("address " + std::string(text) + ": missing port");
  std::string host(text.substr(0, colon));
  const std::string port(text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return err("address " + std::string(text) + ": too many colons");
  }
  // getaddrinfo takes any number and keeps its low 16 bits: 99999 would become 34463.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    return err("address " + std::string(text) + ": invalid port");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    return err("address " + std::string(text) + ": " + (rc != 0 ? ::gai_strerror(rc) : "no address"));
  }
  UdpAddress a;
  std::memcpy(a.storage.data(), found->ai_addr, found->ai_addrlen);
  a.size = static_cast<std::uint32_t>(found->ai_addrlen);
  ::freeaddrinfo(found);
  return a;
}

std::string udpAddressText(const UdpAddress& address) {
  char ip[INET6_ADDRSTRLEN] = {};
  const auto* sa = asSockaddr(address);
  if (address.size >= sizeof(sockaddr_in) && sa->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, address.storage.data(), sizeof in);
    ::inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (address.size >= sizeof(sockaddr_in6) && sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address.storage.data(), sizeof in6);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  return "";
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::bind(const UdpAddress& local) {
  const int family = asSockaddr(local)->sa_family;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return err(errnoError("listen udp", udpAddressText(local), errno));
  // A burst from a local resolver is queued rather than dropped; the system caps the size
  // at its own limit, which is not an error.
  const int receiveBuffer = kUdpReceiveBufferBytes;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (::bind(fd, asSockaddr(local), local.size) != 0) {
    const int e = errno;
    ::close(fd);
    return err(errnoError("listen udp", udpAddressText(local), e));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int e = errno;
    ::close(fd);
    return err(errnoError("listen udp", udpAddressText(local), e));
  }
  return std::unique_ptr<UdpSocket>(new LinuxUdpSocket(fd, wake));
}

}  // namespace korvane::platform
