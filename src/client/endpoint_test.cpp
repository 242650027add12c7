/*
 * Checks the merging and splitting of endpoint texts with tables, then discovery with hand-made
 * interfaces, a loopback echo service and injected probes, so no test needs the public service.
 * Tests that read the real interfaces check form and order only, because the addresses differ from
 * machine to machine and there may be none. EchoService answers from a server thread while the
 * test thread changes its answer, so both sides go through its mutex.
 */
#include "client/endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "client/test_server.h"

namespace korvane::client {
namespace {

using platform::InterfaceAddress;
using platform::NetInterface;
using testing::LoopbackServer;
using Strings = std::vector<std::string>;

// For answers that are expected: loopback answers at once, but a loaded machine running the
// sanitizer build may take longer than the product's two seconds.
constexpr std::chrono::seconds kAnswerTimeout{15};

TEST(MergeEndpoints, FiltersAndDeduplicates) {
  const Strings list{"1.2.3.4:51820", "  1.2.3.4:51820\t", "127.0.0.1:51820", "169.254.3.4:51820",
                     "[::1]:51820",   "10.0.0.2",          "",                "\u3000"};
  EXPECT_EQ(MergeEndpoints(list), Strings{"1.2.3.4:51820"});

  // The filter is narrow: another 127/8 address, an empty host or port, an fe80 host and a port
  // that is no valid number all pass unchanged.
  const Strings kept{"127.0.0.2:51820", "host.example:443", ":51820", "10.0.0.3:", "[fe80::1]:7",
                     "1.2.3.4:port",    "1.2.3.4:99999"};
  EXPECT_EQ(MergeEndpoints(kept), kept);

  // These fail in splitHostPort: a bracket left open, a bare host with colons, text between the
  // closing bracket and the colon, and stray brackets in the host or the port.
  const Strings broken{"[::1", "::1:51820", "a:b:c", "[1.2.3.4]x:5", "1.2.3.4]:5", "x[y:5", "[a]:5]"};
  EXPECT_EQ(MergeEndpoints(broken), Strings{});

  // Several lists: order of first appearance across all of them.
  const Strings a{"10.0.0.1:1", "10.0.0.2:1"}, b{"10.0.0.2:1", " 10.0.0.3:1"}, none;
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(MergeEndpoints(a, none, b), (Strings{"10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1"}));
}

TEST(Endpoint, SplitAndJoinHostPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"1.2.3.4:5", true, "1.2.3.4", "5"},  {"[::1]:5", true, "::1", "5"},
      {"[fe80::1%eth0]:5", true, "fe80::1%eth0", "5"}, {":5", true, "", "5"},
      {"h:", true, "h", ""},                {"[]:5", true, "", "5"},
      {"h", false, "", ""},                 {"[::1]", false, "", ""},
      {"[::1]5:6", false, "", ""},          {"::1:5", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host, port;
    EXPECT_EQ(splitHostPort(c.in, host, port), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
  EXPECT_EQ(joinHostPort("1.2.3.4", "51820"), "1.2.3.4:51820");
  EXPECT_EQ(joinHostPort("2001:db8::1", "51820"), "[2001:db8::1]:51820");
}

TEST(Endpoint, Ipv4Text) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},           {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::FFFF:0102:0304", "1.2.3.4"},  {"0:0:0:0:0:ffff:c0a8:010a", "192.168.1.10"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:db8::1", ""},              {"fe80::1", ""},
      {"::1", ""},                      {"::", ""},
      {"::1.2.3.4", ""},                {"1.2.3", ""},
      {"1.2.3.4.5", ""},                {"01.2.3.4", ""},
      {"256.1.1.1", ""},                {"1.2.3.4 ", ""},
      {"", ""},                         {"hello", ""},
      {"1:2:3:4:5:6:7:8:9", ""},        {"1::2::3", ""},
      {"::ffff:1.2.3.4:5", ""},         {"1:2:3:4:5:6:7:8::", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ipv4Text(c.in), c.want) << c.in;
}

TEST(DiscoverLocalEndpoints, KeepsGlobalIpv4OfUpInterfaces) {
  auto addr = [](std::string ip, int prefix) {
    return InterfaceAddress{.ip = std::move(ip), .prefixLength = prefix, .ipv6 = ip.find(':') != std::string::npos};
  };
  std::vector<NetInterface> ifs;
  ifs.push_back({.name = "lo", .index = 1, .up = true, .loopback = true, .addresses = {addr("127.0.0.1", 8), addr("10.9.9.9", 32)}});
  ifs.push_back({.name = "eth0", .index = 2, .up = true, .addresses = {addr("192.168.1.10", 24), addr("fe80::1", 64)}});
  ifs.push_back({.name = "eth1", .index = 3, .up = false, .addresses = {addr("192.168.2.10", 24)}});
  ifs.push_back({.name = "korvane0", .index = 4, .up = true, .pointToPoint = true, .addresses = {addr("100.64.0.7", 10)}});
  ifs.push_back({.name = "odd", .index = 5, .up = true,
                 .addresses = {addr("169.254.1.1", 16), addr("0.0.0.0", 0), addr("224.0.0.251", 32),
                               addr("239.255.255.250", 32), addr("255.255.255.255", 32), addr("127.0.0.53", 8),
                               addr("::ffff:172.16.0.1", 96), addr("192.168.1.10", 24), addr("2001:db8::5", 64)}});

  EXPECT_EQ(localEndpointsFrom(ifs, 41641),
            (Strings{"192.168.1.10:41641", "100.64.0.7:41641", "172.16.0.1:41641"}));
  for (int port : {0, -3}) {
    EXPECT_EQ(localEndpointsFrom(ifs, port),
              (Strings{"192.168.1.10:51820", "100.64.0.7:51820", "172.16.0.1:51820"}));
  }
  EXPECT_EQ(localEndpointsFrom({}, 1), Strings{});
}

TEST(DiscoverLocalEndpoints, RealInterfacesGiveWellFormedEndpoints) {
  for (const auto& e : DiscoverLocalEndpoints(0)) {
    std::string host, port;
    ASSERT_TRUE(splitHostPort(e, host, port)) << e;
    EXPECT_EQ(port, "51820");
    // ipv4Text returns its input unchanged only for plain dotted text, so this rules out mapped
    // and other forms.
    EXPECT_EQ(ipv4Text(host), host);
    EXPECT_FALSE(host.starts_with("127.")) << e;
  }
}

// An echo service on loopback whose answer each case sets.
class EchoService {
 public:
  EchoService() {
    srv_.server().Get("/", [this](const httplib::Request&, httplib::Response& res) {
      // Waiting on the condition gives up the mutex, so release() can take it while a request
      // hangs.
      std::unique_lock lock(mu_);
      // Bounded, so a client that ignores its time-out fails the test instead of hanging it.
      if (hang_) released_.wait_for(lock, std::chrono::seconds(5), [this] { return !hang_; });
      res.status = status_;
      res.set_content(body_, "text/plain");
    });
    srv_.start();
  }
  // Wakes a hanging handler first, so that stopping the server need not sit out its five seconds.
  // The server must be stopped here, because mu_ and released_ are destroyed before srv_.
  ~EchoService() {
    release();
    srv_.stop();
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  void hang() {
    std::lock_guard lock(mu_);
    hang_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      hang_ = false;
    }
    released_.notify_all();
  }
  std::string url() const { return srv_.url() + "/"; }

 private:
  LoopbackServer srv_;
  std::mutex mu_;
  std::condition_variable released_;
  // guarded by mu_
  int status_ = 200;
  std::string body_;
  bool hang_ = false;
};

TEST(ProbePublicIPv4, ReadsOnlyAPlainIpv4Answer) {
  EchoService echo;
  // The address has 11 characters. With 60 blanks after it, the 64 bytes read hold the address and
  // 53 blanks; with 60 blanks before it, they end in "203.", which does not parse. A 201 with a
  // good address shows that only status 200 counts.
  struct Case {
    int status;
    std::string body;
    const char* want;
  } cases[] = {
      {200, "203.0.113.7", "203.0.113.7"},
      {200, "203.0.113.7\n", "203.0.113.7"},
      {200, " \t203.0.113.7\r\n", "203.0.113.7"},
      {200, "::ffff:203.0.113.7", "203.0.113.7"},
      {200, "203.0.113.7" + std::string(60, ' ') + "junk", "203.0.113.7"},  // junk after byte 64
      {200, std::string(60, ' ') + "203.0.113.7", ""},                      // address cut at byte 64
      {201, "203.0.113.7", ""},
      {204, "", ""},
      {500, "203.0.113.7", ""},
      {200, "2001:db8::1", ""},
      {200, "<html>your ip is 203.0.113.7</html>", ""},
      {200, "", ""},
  };
  for (const auto& c : cases) {
    echo.answer(c.status, c.body);
    EXPECT_EQ(probePublicIPv4At(echo.url(), kAnswerTimeout), c.want) << c.status << " " << c.body;
  }
}

TEST(ProbePublicIPv4, GivesUpAtTheTimeOutAndWhenNobodyListens) {
  {
    EchoService echo;
    echo.answer(200, "203.0.113.7");
    echo.hang();
    EXPECT_EQ(probePublicIPv4At(echo.url(), std::chrono::milliseconds(200)), "");
  }
  // A port that a server has just given up, so that a connection to it should be refused.
  int port = 0;
  {
    LoopbackServer gone;
    gone.start();
    port = gone.port();
  }
  EXPECT_EQ(probePublicIPv4At("http://127.0.0.1:" + std::to_string(port) + "/", kProbeTimeout), "");
}

// An answer that never ends is read only as far as an address can reach.
TEST(ProbePublicIPv4, StopsReadingAfterItsFewBytes) {
  LoopbackServer srv;
  std::atomic<bool> done{false};
  srv.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    // Not a text type: the server library would otherwise compress and hold back the first part.
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
      // The first part is 112 bytes, already more than the 64 that the probe reads. After it,
      // offsets 112 to 400 give 289 single bytes 50 ms apart, about 14 seconds in total, so a
      // client that waits for the end overruns its two seconds.
      if (offset == 0) {
        const std::string first = "203.0.113.9\n" + std::string(100, ' ');
        return sink.write(first.data(), first.size());
      }
      // Then a byte now and then until the test is over, for at most 20 seconds, so that a
      // client that reads on cannot hold the test forever.
      if (done || offset > 400) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return sink.write(" ", 1);
    });
  });
  srv.start();
  const std::string got = probePublicIPv4At(srv.url() + "/", kProbeTimeout);
  done = true;
  EXPECT_EQ(got, "203.0.113.9");
}

TEST(DiscoverEndpoints, PublicAddressComesLastAndOnlyOnce) {
  const Strings local = DiscoverLocalEndpoints(7000);
  EXPECT_EQ(discoverEndpointsWith(7000, [] { return std::string(); }), local);

  Strings withPublic = local;
  withPublic.push_back("203.0.113.7:7000");
  EXPECT_EQ(discoverEndpointsWith(7000, [] { return std::string("203.0.113.7"); }), withPublic);

  Strings defaultPort = DiscoverLocalEndpoints(0);
  defaultPort.push_back("203.0.113.7:51820");
  EXPECT_EQ(discoverEndpointsWith(0, [] { return std::string("203.0.113.7"); }), defaultPort);

  // A machine with no usable interface has no address to repeat, so the check is skipped there.
  if (!local.empty()) {
    std::string host, port;
    ASSERT_TRUE(splitHostPort(local.front(), host, port));
    EXPECT_EQ(discoverEndpointsWith(7000, [&] { return host; }), local);
  }
}

TEST(DiscoverEndpoints, ThroughALoopbackEchoService) {
  EchoService echo;
  echo.answer(200, "198.51.100.20\n");
  const auto got = discoverEndpointsWith(41000, [&] { return probePublicIPv4At(echo.url(), kAnswerTimeout); });
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "198.51.100.20:41000");
}

}  // namespace
}  // namespace korvane::client
