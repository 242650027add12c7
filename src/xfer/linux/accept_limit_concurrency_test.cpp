// The file drop under a flood, with the system's own limits: a process out of descriptors, many
// offers from one peer, and offers from many peers at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "xfer/service.h"
#include "xfer/test_support.h"

namespace korvane::xfer {
namespace {

using namespace std::chrono_literals;
using testing::header;
using testing::MemorySource;
using testing::waitFor;

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// A blocking TCP socket from `from` to 127.0.0.2:port that has sent an offer's header; -1 when
// the connection failed.
int offerFrom(const std::string& from, int port, const std::string& name) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
  const std::string h = header(name, 10);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, h.data(), h.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(h.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(AcceptLimits, AListenerOutOfDescriptorsServesAgainOnceSomeAreFree) {
  platform::testing::TempDir logDir;
  logToFile(std::fopen(logDir.file("log").c_str(), "w"));
  struct LogBack {
    ~LogBack() { logToFile(nullptr); }
  } logBack;

  const Options o = testing::quickOptions(testing::freePort());
  testing::Pair p(o);
  p.listen();
  p.beta.SetAuto(true);

  // Read while no descriptor is left to open it again.
  const int logFd = ::open(logDir.file("log").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(logFd, 0);
  auto logText = [&] {
    std::string text(1 << 16, '\0');
    const ssize_t n = ::pread(logFd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
  };

  // A desktop's limit, brought down to what is open now and a few more, then used up.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int early = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(early, 0);
  rlimit low = old;
  low.rlim_cur = entries("/proc/self/fd") + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  auto release = [&] {
    for (int fd : filler) ::close(fd);
    filler.clear();
    ::setrlimit(RLIMIT_NOFILE, &old);
  };

  // The kernel takes this connection; the service cannot, for want of a descriptor.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(o.port));
  ::inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
  const bool connected = ::connect(early, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  const bool noticed =
      connected && waitFor([&] { return logText().find("cannot take a connection") != std::string::npos; });
  release();
  ::close(early);
  ::close(logFd);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(noticed) << "the shortage is logged";

  const std::string data = testing::patternBytes(100'000);
  auto id = p.alpha.Send("127.0.0.2", "beta", "after.bin", std::make_unique<MemorySource>(data),
                         static_cast<std::int64_t>(data.size()));
  ASSERT_TRUE(id);
  const Item sent = testing::finalItem(p.alpha, *id);
  EXPECT_EQ(sent.status, "done") << sent.error;
  EXPECT_TRUE(testing::readAll(p.dirB.file("inbox/after.bin")) == data);
  EXPECT_FALSE(p.beta.ListenAddress().empty());
}

TEST(AcceptLimits, AFloodOfOffersHoldsFewTasksAndDescriptors) {
  // Every 127.0.0.x is a device of the mesh here.
  const Options o = testing::quickOptions(testing::freePort());
  platform::testing::TempDir dir;
  Service beta(dir.file("inbox"), [] {
    std::map<std::string, PeerInfo> all;
    for (int i = 1; i < 255; ++i) all["127.0.0." + std::to_string(i)] = {"d" + std::to_string(i), "other", false};
    return all;
  }, o);
  ASSERT_TRUE(beta.Listen("127.0.0.2"));
  const std::size_t threadsBefore = entries("/proc/self/task");

  std::vector<int> held;
  // 200 offers from one peer, then 10 from each of 10 more.
  for (int i = 0; i < 200; ++i) held.push_back(offerFrom("127.0.0.1", o.port, "one-" + std::to_string(i)));
  for (int peer = 10; peer < 20; ++peer) {
    for (int i = 0; i < 10; ++i) {
      held.push_back(offerFrom("127.0.0." + std::to_string(peer), o.port, "many-" + std::to_string(i)));
    }
  }
  for (int fd : held) ASSERT_GE(fd, 0);
  ASSERT_TRUE(waitFor([&] { return beta.Items().size() == 32u; })) << beta.Items().size();
  std::map<std::string, int> perPeer;
  for (const auto& it : beta.Items()) ++perPeer[it.peerIP];
  for (const auto& [peer, n] : perPeer) EXPECT_LE(n, 4) << peer;
  EXPECT_EQ(perPeer["127.0.0.1"], 4);
  // Each of the 32 waits on a task of its own; nothing else should.
  EXPECT_LE(entries("/proc/self/task"), threadsBefore + 32 + 2);

  // What the service still holds after the refusals: the 32 waiting connections and its own.
  ASSERT_TRUE(waitFor([&] {
    int closed = 0;
    for (int fd : held) {
      char b;
      const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK);
      closed += n == 0 || (n < 0 && errno != EAGAIN) || (n == 1 && b == 0);
    }
    return closed == static_cast<int>(held.size()) - 32;
  })) << "every offer over the bounds is refused at once";
  for (int fd : held) ::close(fd);
  ASSERT_TRUE(waitFor([&] { return entries("/proc/self/task") <= threadsBefore; }))
      << "the abandoned offers end and free their tasks";
}

}  // namespace
}  // namespace korvane::xfer
