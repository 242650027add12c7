// The Linux TUN device: /dev/net/tun without packet information, non-blocking, with an
// eventfd so close() can wake the reader.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "engine/tun/tun.h"

namespace korvane::engine {
namespace {

std::string sysError(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

class LinuxTun : public TunDevice {
 public:
  LinuxTun(int fd, int wake, std::string name, int mtu) : fd_(fd), wake_(wake), name_(std::move(name)), mtu_(mtu) {}
  ~LinuxTun() override {
    close();
    ::close(fd_);
    ::close(wake_);
  }
  std::string name() const override { return name_; }
  int mtu() const override { return mtu_; }

  Result<std::size_t> read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                           std::size_t offset) override {
    for (;;) {
      if (closed_.load()) return err("tun device closed");
      std::size_t n = 0;
      while (n < bufs.size()) {
        ssize_t r = ::read(fd_, bufs[n].data() + offset, bufs[n].size() - offset);
        if (r < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          if (n) break;
          return err(sysError("read tun"), errno);
        }
        sizes[n++] = std::size_t(r);
      }
      if (n) return n;
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return err(sysError("poll tun"), errno);
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return err("tun device gone");
    }
  }

  Status write(std::span<const std::span<const std::uint8_t>> packets) override {
    for (auto p : packets) {
      for (;;) {
        ssize_t r = ::write(fd_, p.data(), p.size());
        if (r >= 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd pf{fd_, POLLOUT, 0};
          if (::poll(&pf, 1, 100) > 0) continue;
        }
        if (closed_.load()) return err("tun device closed");
        break;  // the system refused this packet; drop it like a full queue would
      }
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
  int fd_;
  int wake_;
  std::string name_;
  int mtu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::shared_ptr<TunDevice>> createTun(std::string_view name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return err("invalid interface name", EINVAL);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return err(sysError("open /dev/net/tun"), errno);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto e = errno;
    ::close(fd);
    errno = e;
    return err(sysError("create tun " + std::string(name)), e);
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq mtuReq{};
  std::memcpy(mtuReq.ifr_name, ifr.ifr_name, IFNAMSIZ);
  mtuReq.ifr_mtu = mtu;
  if (sock < 0 || ::ioctl(sock, SIOCSIFMTU, &mtuReq) < 0) {
    auto e = errno;
    if (sock >= 0) ::close(sock);
    ::close(fd);
    errno = e;
    return err(sysError("set mtu"), e);
  }
  ::close(sock);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    auto e = errno;
    ::close(fd);
    errno = e;
    return err(sysError("eventfd"), e);
  }
  return std::make_shared<LinuxTun>(fd, wake, std::string(ifr.ifr_name), mtu);
}

}  // namespace korvane::engine
