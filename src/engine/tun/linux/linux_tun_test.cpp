// The system's TUN device with the kernel on the other side: what the engine writes must come
// out of a plain socket exactly as it went in, however the device joined it on the way.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/tun/test_packets.h"
#include "engine/tun/tun.h"

namespace korvane::engine {
namespace {

using testing::udpPacket;

// Runs `body` on a thread of its own in a fresh network namespace, so the test's device and
// addresses never touch the machine's; false (with the reason) where that is not allowed.
bool inOwnNetwork(const std::function<void()>& body, std::string& why) {
  bool ran = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    ran = true;
    body();
  });
  t.join();
  return ran;
}

// Gives the device `addr`/24 and brings it and loopback up.
void bringUp(const std::string& name, const char* addr) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  ifreq r{};
  std::memcpy(r.ifr_name, name.data(), name.size());
  auto* in = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
  in->sin_family = AF_INET;
  ::inet_pton(AF_INET, addr, &in->sin_addr);
  ASSERT_EQ(::ioctl(s, SIOCSIFADDR, &r), 0) << std::strerror(errno);
  ::inet_pton(AF_INET, "255.255.255.0", &in->sin_addr);
  ASSERT_EQ(::ioctl(s, SIOCSIFNETMASK, &r), 0) << std::strerror(errno);
  ASSERT_EQ(::ioctl(s, SIOCGIFFLAGS, &r), 0);
  r.ifr_flags = short(r.ifr_flags | IFF_UP);
  ASSERT_EQ(::ioctl(s, SIOCSIFFLAGS, &r), 0) << std::strerror(errno);
  ::close(s);
}

TEST(LinuxTun, DatagramsWrittenInABurstReachTheSocketWhole) {
  if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
  std::string why;
  const bool ran = inOwnNetwork(
      [] {
        auto tun = createTun("kvtest0", 1420);
        ASSERT_TRUE(tun) << tun.error().message();
        bringUp((*tun)->name(), "10.0.0.2");
        int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sock, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(5201);
        ::inet_pton(AF_INET, "10.0.0.2", &at.sin_addr);
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
        int big = 4 << 20;
        ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

        // Runs of one flow (full datagrams, a shorter last one), broken by a datagram to
        // another port and by a lone one, as the engine hands over a decrypted batch.
        std::vector<std::vector<std::uint8_t>> packets, expected;
        std::uint16_t id = 1;
        for (std::size_t run : {40u, 1u, 70u, 3u}) {
          for (std::size_t i = 0; i < run; ++i) {
            const std::size_t size = i + 1 == run && run > 1 ? 37 : 100;
            packets.push_back(udpPacket(false, size, id++));
            expected.push_back(packets.back());
          }
          packets.push_back(udpPacket(false, 50, id++, 9));  // nobody listens there
        }
        std::vector<std::span<const std::uint8_t>> batch(packets.begin(), packets.end());
        ASSERT_TRUE((*tun)->write(batch));

        std::vector<std::vector<std::uint8_t>> got;
        while (got.size() < expected.size()) {
          pollfd p{sock, POLLIN, 0};
          if (::poll(&p, 1, 5000) <= 0) break;
          std::uint8_t buf[2048];
          const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
          ASSERT_GE(n, 0);
          got.emplace_back(buf, buf + n);
        }
        ASSERT_EQ(got.size(), expected.size()) << "every datagram arrives, none twice";
        for (std::size_t i = 0; i < got.size(); ++i) {
          const auto& e = expected[i];
          EXPECT_EQ(got[i], std::vector<std::uint8_t>(e.begin() + 28, e.end())) << "datagram " << i << " in order";
        }
        ::close(sock);
        (*tun)->close();
      },
      why);
  if (!ran) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace korvane::engine
