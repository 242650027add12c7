/*
 * Implements a UDP socket whose blocking receive can be ended from another thread. bind creates
 * the socket and an eventfd and hands both to the object, which closes them. receiveFrom tries to
 * read first and polls both descriptors only when the queue is empty; shutdown sets stopped_ and
 * then makes the eventfd readable, which sends the receiver back to the flag. close wakes nobody,
 * so shutdown must come first and running calls must have returned.
 */
#include "platform/udp.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/linux/errno_text.h"
#include "platform/socket_address.h"

namespace korvane::platform {

namespace {

using linux_detail::errnoError;
using socket_detail::asSockaddr;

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

  // Takes one datagram per call. A result of 0 is an empty datagram, not an end of stream, and
  // bytes that do not fit the buffer are lost.
  Result<std::size_t> receiveFrom(std::span<std::uint8_t> buffer, UdpAddress& sender) override {
    for (;;) {
      if (stopped_.load(std::memory_order_acquire)) return err("read udp: use of closed socket");
      // Drain what is queued before sleeping in poll: under load this keeps one system call
      // per datagram.
      socklen_t len = sizeof(sender.storage);
      // The kernel fills in the sender, and len comes back as the real address size, which sendTo
      // needs for a reply.
      const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(sender.storage.data()), &len);
      if (n >= 0) {
        sender.size = len;
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return err(errnoError("read udp", "", errno));
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // Which descriptor woke the poll does not matter, as the loop checks stopped_ and then tries
      // the socket again.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return err(errnoError("poll udp", "", errno));
    }
  }

  // Does not wait for room: a full send buffer comes back as an error, and only an interrupted
  // call is repeated.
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
    // Kept before the second close, which could overwrite errno.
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

// Sockets need no start-up on Linux.
void socket_detail::startSockets() {}

// The code is a getaddrinfo result, which has its own numbering apart from errno.
std::string socket_detail::resolverReason(int code) { return ::gai_strerror(code); }

Result<std::unique_ptr<UdpSocket>> UdpSocket::bind(const UdpAddress& local) {
  const int family = asSockaddr(local)->sa_family;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return err(errnoError("listen udp", udpAddressText(local), errno));
  // A burst from a local resolver is queued rather than dropped; the system caps the size
  // at its own limit, which is not an error.
  const int receiveBuffer = kUdpReceiveBufferBytes;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (::bind(fd, asSockaddr(local), local.size) != 0) {
    // No object owns fd yet, so it is closed by hand, with errno saved first for the message.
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
