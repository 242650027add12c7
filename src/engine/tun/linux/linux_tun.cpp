// The Linux TUN device: /dev/net/tun without packet information, non-blocking, with an
// eventfd so close() can wake the reader. Where the kernel allows, the device takes TCP and
// UDP segmentation offload: the stack hands over one super-packet per burst (one read instead
// of dozens), which is split here into MTU-sized packets, and takes one back for a run of
// packets of one flow (one write and one pass through the stack). The device has several queues: a
// flow is written to the queue its hash picks and the kernel sends its answers back on that
// queue, and reads take turns over the queues, so a ping or a keystroke does not wait behind
// a bulk transfer's backlog in a queue of its own.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/tun/offload.h"
#include "engine/tun/tun.h"

namespace korvane::engine {
namespace {

constexpr int kTxQueueLength = 2000;
// UDP segmentation offload (USO) for IPv4 and IPv6; older kernel headers lack the names.
#ifdef TUN_F_USO4
constexpr unsigned kUdpOffload = TUN_F_USO4 | TUN_F_USO6;
#else
constexpr unsigned kUdpOffload = 0x20 | 0x40;
#endif
// Queues of the device: enough that a sparse flow rarely shares one with a bulk transfer.
constexpr std::size_t kQueues = 4;
static_assert(kQueues < 32, "queues are tracked in a 32-bit mask");

std::string sysError(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

class LinuxTun : public TunDevice {
 public:
  LinuxTun(std::vector<int> fds, int wake, std::string name, int mtu, bool vnet, bool udpOffload)
      : fds_(std::move(fds)), wake_(wake), name_(std::move(name)), mtu_(mtu), vnet_(vnet), udpOffload_(udpOffload) {
    if (vnet_) scratch_.reset(new std::uint8_t[kScratchSize]);
  }
  ~LinuxTun() override {
    close();
    for (int fd : fds_) ::close(fd);
    ::close(wake_);
  }
  std::string name() const override { return name_; }
  int mtu() const override { return mtu_; }

  Result<std::size_t> read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                           std::size_t offset) override {
    for (;;) {
      if (closed_.load()) return err("tun device closed");
      std::size_t n = 0;
      while (n < bufs.size() && !pending_.empty()) {
        auto& p = pending_.front();
        // A packet that does not fit is dropped whole, never cut short.
        if (p.size() <= bufs[n].size() - offset) {
          std::memcpy(bufs[n].data() + offset, p.data(), p.size());
          sizes[n++] = p.size();
        }
        pending_.pop_front();
      }
      // One read from each queue in turn, so a packet in a quiet queue is taken within a
      // batch even while another queue holds a bulk transfer's backlog; a queue found empty
      // is left alone for the rest of this batch, so one busy queue costs no extra calls.
      std::uint32_t drained = 0;
      const std::uint32_t all = (std::uint32_t(1) << fds_.size()) - 1;
      std::size_t q = next_++ % fds_.size();
      // A super-packet can split into dozens of packets: read another only while that many
      // places are free (what does not fit waits in pending_).
      while (n < bufs.size() && (!vnet_ || n == 0 || bufs.size() - n >= kRoomForSplit) && drained != all) {
        while (drained & (std::uint32_t(1) << q)) q = (q + 1) % fds_.size();
        int fd = fds_[q];
        std::size_t from = q;
        q = (q + 1) % fds_.size();
        ssize_t r = vnet_ ? ::read(fd, scratch_.get(), kScratchSize)
                          : ::read(fd, bufs[n].data() + offset, bufs[n].size() - offset);
        if (r < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) {
            drained |= std::uint32_t(1) << from;
            continue;
          }
          if (n) break;
          return err(sysError("read tun"), errno);
        }
        if (!vnet_) {
          sizes[n++] = std::size_t(r);
          continue;
        }
        if (std::size_t(r) <= VnetHeader::kSize) continue;
        auto hdr = VnetHeader::parse(scratch_.get());
        std::span<std::uint8_t> packet(scratch_.get() + VnetHeader::kSize, std::size_t(r) - VnetHeader::kSize);
        splitPacket(hdr, packet, std::size_t(mtu_), [&](std::span<const std::uint8_t> seg) {
          if (n < bufs.size() && seg.size() <= bufs[n].size() - offset) {
            std::memcpy(bufs[n].data() + offset, seg.data(), seg.size());
            sizes[n++] = seg.size();
          } else {
            pending_.emplace_back(seg.begin(), seg.end());
          }
        });
      }
      if (n) return n;
      pollfd p[kQueues + 1];
      for (std::size_t i = 0; i < fds_.size(); ++i) p[i] = {fds_[i], POLLIN, 0};
      p[fds_.size()] = {wake_, POLLIN, 0};
      if (::poll(p, nfds_t(fds_.size() + 1), -1) < 0 && errno != EINTR) return err(sysError("poll tun"), errno);
      for (std::size_t i = 0; i < fds_.size(); ++i)
        if (p[i].revents & (POLLERR | POLLHUP | POLLNVAL)) return err("tun device gone");
    }
  }

  Status write(std::span<const std::span<const std::uint8_t>> packets) override {
    if (!vnet_) {
      for (auto p : packets)
        if (auto st = writeOne(nullptr, p); !st) return st;
      return {};
    }
    // Consecutive segments of one TCP stream, or datagrams of one UDP flow, go to the stack
    // as one super-packet.
    std::lock_guard l(writeMu_);
    static const VnetHeader kNone{};
    for (auto p : packets) {
      if (tcp_.append(p) || (udpOffload_ && udp_.append(p))) continue;
      if (auto st = flushGroup(); !st) return st;
      if (!tcp_.start(p) && !(udpOffload_ && udp_.start(p)))
        if (auto st = writeOne(&kNone, p); !st) return st;
    }
    return flushGroup();
  }

  void close() override {
    if (!closed_.exchange(true)) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto r = ::write(wake_, &one, sizeof one);
    }
  }

 private:
  static constexpr std::size_t kScratchSize = 65536 + VnetHeader::kSize;
  static constexpr std::size_t kRoomForSplit = 64;
  std::vector<int> fds_;
  int wake_;
  std::string name_;
  int mtu_;
  bool vnet_;
  std::atomic<bool> closed_{false};
  // Writes the group being joined, if any.
  Status flushGroup() {
    VnetHeader hdr;
    if (tcp_.active()) {
      auto packet = tcp_.finish(hdr);
      return writeOne(&hdr, packet);
    }
    if (udp_.active()) {
      auto packet = udp_.finish(hdr);
      return writeOne(&hdr, packet);
    }
    return {};
  }

  Status writeOne(const VnetHeader* hdr, std::span<const std::uint8_t> p) {
    std::uint8_t h[VnetHeader::kSize] = {};
    if (hdr) {
      h[0] = hdr->flags;
      h[1] = hdr->gsoType;
      auto le16 = [&](int off, std::uint16_t v) {
        h[off] = std::uint8_t(v);
        h[off + 1] = std::uint8_t(v >> 8);
      };
      le16(2, hdr->headerLength);
      le16(4, hdr->gsoSize);
      le16(6, hdr->checksumStart);
      le16(8, hdr->checksumOffset);
    }
    // The queue a packet is written to is the one its flow's answers come back on.
    int fd = fds_.size() == 1 ? fds_[0] : fds_[flowHash(p) % fds_.size()];
    for (;;) {
      ssize_t r;
      if (vnet_) {
        iovec iov[2] = {{h, VnetHeader::kSize}, {const_cast<std::uint8_t*>(p.data()), p.size()}};
        r = ::writev(fd, iov, 2);
      } else {
        r = ::write(fd, p.data(), p.size());
      }
      if (r >= 0) return {};
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd pf{fd, POLLOUT, 0};
        if (::poll(&pf, 1, 100) > 0) continue;
      }
      if (closed_.load()) return err("tun device closed");
      return {};  // the system refused this packet; drop it like a full queue would
    }
  }

  // Writers may come from several receiving threads.
  std::mutex writeMu_;
  bool udpOffload_;
  // Guarded by writeMu_; at most one of them holds a group.
  TcpCoalescer tcp_;
  UdpCoalescer udp_;
  // Used by one reader at a time.
  std::unique_ptr<std::uint8_t[]> scratch_;
  std::deque<std::vector<std::uint8_t>> pending_;
  std::size_t next_ = 0;
};

// One queue of the device; the first one creates it. Multi-queue where the kernel has it.
int openQueue(const char* name, bool multi, int& error, bool& opened) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  opened = fd >= 0;
  if (fd < 0) {
    error = errno;
    return -1;
  }
  ifreq ifr{};
  ifr.ifr_flags = short(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | (multi ? IFF_MULTI_QUEUE : 0));
  std::memcpy(ifr.ifr_name, name, IFNAMSIZ);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    error = errno;
    ::close(fd);
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return fd;
}

}  // namespace

Result<std::shared_ptr<TunDevice>> createTun(std::string_view name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return err("invalid interface name", EINVAL);
  char ifname[IFNAMSIZ] = {};
  std::memcpy(ifname, name.data(), name.size());
  std::vector<int> fds;
  auto fail = [&](const std::string& what, int e) -> Result<std::shared_ptr<TunDevice>> {
    for (int fd : fds) ::close(fd);
    errno = e;
    return err(sysError(what), e);
  };
  int e = 0;
  bool multi = true, opened = false;
  int fd = openQueue(ifname, true, e, opened);
  if (fd < 0 && opened && e == EINVAL) {
    multi = false;  // a kernel without multi-queue devices, or a device made without them
    fd = openQueue(ifname, false, e, opened);
  }
  if (fd < 0) return fail(opened ? "create tun " + std::string(name) : "open /dev/net/tun", e);
  fds.push_back(fd);
  // The kernel may have shortened or kept the name; the other queues attach to that one.
  ifreq got{};
  if (::ioctl(fd, TUNGETIFF, &got) == 0) std::memcpy(ifname, got.ifr_name, IFNAMSIZ);
  for (std::size_t i = 1; multi && i < kQueues; ++i) {
    int more = openQueue(ifname, true, e, opened);
    if (more < 0) break;  // fewer queues still work
    fds.push_back(more);
  }
  // Checksum and TCP segmentation offload, and UDP's where the kernel has it (6.2 on);
  // without them the device still works packet by packet behind the (then always empty)
  // virtio-net header.
  bool vnet = true, udpOffload = false;
  int hdrSize = int(VnetHeader::kSize);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &hdrSize) < 0) vnet = false;
  if (vnet) {
    constexpr unsigned kTcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    udpOffload = ::ioctl(fd, TUNSETOFFLOAD, kTcp | kUdpOffload) == 0;
    if (!udpOffload) ::ioctl(fd, TUNSETOFFLOAD, kTcp);
  }
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq mtuReq{};
  std::memcpy(mtuReq.ifr_name, ifname, IFNAMSIZ);
  mtuReq.ifr_mtu = mtu;
  if (sock < 0 || ::ioctl(sock, SIOCSIFMTU, &mtuReq) < 0) {
    int me = errno;
    if (sock >= 0) ::close(sock);
    return fail("set mtu", me);
  }
  // A longer queue in front of the reader rides out a burst from a fast sender (the default
  // of 500 overflowed under a UDP burst); a sender that keeps on faster still loses packets.
  ifreq qlenReq{};
  std::memcpy(qlenReq.ifr_name, ifname, IFNAMSIZ);
  qlenReq.ifr_qlen = kTxQueueLength;
  ::ioctl(sock, SIOCSIFTXQLEN, &qlenReq);
  ::close(sock);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail("eventfd", errno);
  return std::make_shared<LinuxTun>(std::move(fds), wake, std::string(ifname), mtu, vnet, udpOffload);
}

}  // namespace korvane::engine
