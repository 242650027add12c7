#include "client/endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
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

  const Strings kept{"host.example:443", ":51820", "10.0.0.3:", "[2001:db8::1]:7", "1.2.3.4:port", "1.2.3.4:99999"};
  EXPECT_EQ(MergeEndpoints(kept), kept);

  // Addresses no peer can reach this device at, however they are written.
  const Strings unreachable{"127.0.0.2:51820", "[fe80::1]:7",      "[fe80::1%eth0]:7",   "[FEBF::2]:7",
                            "100.64.0.7:51820", "100.127.255.1:5", "[::ffff:100.64.0.9]:5", "0.0.0.0:5",
                            "0.1.2.3:5",        "224.0.0.251:5",   "[ff02::1]:5",         "[::]:5",
                            "[::ffff:127.0.0.1]:5"};
  EXPECT_EQ(MergeEndpoints(unreachable), Strings{});
  // Either side of the shared range stays.
  EXPECT_EQ(MergeEndpoints(Strings{"100.63.255.255:1", "100.128.0.1:1"}), (Strings{"100.63.255.255:1", "100.128.0.1:1"}));

  const Strings broken{"[::1", "::1:51820", "a:b:c", "[1.2.3.4]x:5", "1.2.3.4]:5", "x[y:5", "[a]:5]"};
  EXPECT_EQ(MergeEndpoints(broken), Strings{});

  // Several lists: order of first appearance across all of them.
  const Strings a{"10.0.0.1:1", "10.0.0.2:1"}, b{"10.0.0.2:1", " 10.0.0.3:1"}, none;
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

  // The tunnel's adapter under another kind of address, and a carrier-grade NAT's inside one.
  ifs.push_back({.name = "korvane0", .index = 6, .up = true, .addresses = {addr("10.77.0.1", 24)}});
  ifs.push_back({.name = "wwan0", .index = 7, .up = true, .addresses = {addr("100.80.1.2", 10), addr("10.20.0.5", 16)}});

  EXPECT_EQ(localEndpointsFrom(ifs, 41641),
            (Strings{"192.168.1.10:41641", "172.16.0.1:41641", "10.20.0.5:41641"}));
  for (int port : {0, -3}) {
    EXPECT_EQ(localEndpointsFrom(ifs, port),
              (Strings{"192.168.1.10:51820", "172.16.0.1:51820", "10.20.0.5:51820"}));
  }
  EXPECT_EQ(localEndpointsFrom({}, 1), Strings{});
}

// What a device registers, in the order a peer tries it: the public address first, whether it
// came from the echo service or sits on an interface (a router that forwards the port), then the
// local ones, then IPv6; never the mesh's own addresses, loopback or link-local.
TEST(OrderEndpoints, PublicFirstThenLocalWithoutUnreachableOnes) {
  struct Case {
    const char* what;
    Strings in;
    const char* own;
    Strings want;
  } cases[] = {
      {"LAN then public (the echo's answer given first)", {"203.0.113.11:51820", "192.168.1.2:51820"}, "",
       {"203.0.113.11:51820", "192.168.1.2:51820"}},
      {"public behind the LAN, as registered before", {"192.168.1.2:51820", "203.0.113.11:51820", "100.64.0.3:51820"},
       "100.64.0.3", {"203.0.113.11:51820", "192.168.1.2:51820"}},
      {"a port-mapped public endpoint keeps its port", {"10.0.0.5:51820", "198.51.100.4:40001", "203.0.113.11:51820"},
       "", {"198.51.100.4:40001", "203.0.113.11:51820", "10.0.0.5:51820"}},
      {"mapped IPv4 form is IPv4", {"172.20.0.2:1", "[::ffff:198.51.100.9]:1"}, "", {"[::ffff:198.51.100.9]:1", "172.20.0.2:1"}},
      {"shared range, loopback, link-local", {"100.64.0.9:1", "100.100.1.1:1", "127.0.0.1:1", "169.254.9.9:1", "[fe80::7]:1", "192.168.0.4:1"},
       "", {"192.168.0.4:1"}},
      {"the own mesh address outside the shared range", {"10.77.0.2:1", "10.0.0.2:1"}, "10.77.0.2", {"10.0.0.2:1"}},
      {"IPv6 global stays, after IPv4; unique-local with it", {"[2001:db8::5]:1", "[fd00::5]:1", "192.168.3.3:1", "203.0.113.1:1"},
       "", {"203.0.113.1:1", "192.168.3.3:1", "[2001:db8::5]:1", "[fd00::5]:1"}},
      {"duplicates: the first kept", {"203.0.113.11:1", "192.168.1.2:1", " 203.0.113.11:1", "192.168.1.2:1"}, "",
       {"203.0.113.11:1", "192.168.1.2:1"}},
      {"names stay with the local ones", {"relay.example:3478", "198.51.100.1:1"}, "", {"198.51.100.1:1", "relay.example:3478"}},
      {"nothing", {}, "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(OrderEndpoints(c.in, c.own), c.want) << c.what;
}

TEST(OrderEndpoints, HostClasses) {
  struct Case {
    const char* host;
    bool registrable;
    bool isPublic;
  } cases[] = {
      {"203.0.113.11", true, true},   {"8.8.8.8", true, true},         {"192.168.1.2", true, false},
      {"10.1.2.3", true, false},      {"172.16.0.1", true, false},     {"172.31.255.1", true, false},
      {"172.32.0.1", true, true},     {"100.64.0.1", false, false},    {"100.127.0.1", false, false},
      {"127.0.0.1", false, false},    {"169.254.1.1", false, false},   {"0.0.0.0", false, false},
      {"240.0.0.1", true, false},     {"255.255.255.255", false, false}, {"2001:db8::1", true, true},
      {"fd00::1", true, false},       {"fe80::1", false, false},       {"fe80::1%eth0", false, false},
      {"::1", false, false},          {"::", false, false},            {"::ffff:203.0.113.1", true, true},
      {"::ffff:100.64.0.1", false, false}, {"host.example", true, false}, {"", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registrableHost(c.host), c.registrable) << c.host;
    EXPECT_EQ(publicHost(c.host), c.isPublic) << c.host;
  }
}

// A heartbeat registers what the interfaces have now: an address that went away leaves, one that
// came joins, the public one learned at connect stays first, and the mesh address never enters.
TEST(RefreshEndpoints, RebuiltFromTheInterfacesOfNow) {
  const Strings saved{"203.0.113.11:51820", "192.168.1.2:51820", "10.0.0.9:51820", "100.64.0.3:51820"};
  EXPECT_EQ(refreshEndpoints(saved, {"192.168.1.2:51820", "172.16.5.5:51820", "100.64.0.3:51820"}, "100.64.0.3"),
            (Strings{"203.0.113.11:51820", "192.168.1.2:51820", "172.16.5.5:51820"}));
  EXPECT_EQ(refreshEndpoints(saved, {}, "100.64.0.3"), Strings{"203.0.113.11:51820"});
  // A public address on an interface and nothing saved.
  EXPECT_EQ(refreshEndpoints({}, {"192.168.1.2:7", "198.51.100.2:7"}, ""), (Strings{"198.51.100.2:7", "192.168.1.2:7"}));
  // Repeated heartbeats give the same list: nothing grows.
  Strings list = saved;
  for (int i = 0; i < 3; ++i) list = refreshEndpoints(list, {"192.168.1.2:51820"}, "100.64.0.3");
  EXPECT_EQ(list, (Strings{"203.0.113.11:51820", "192.168.1.2:51820"}));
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

TEST(DiscoverEndpoints, PublicAddressComesFirstAndOnlyOnce) {
  const Strings local = OrderEndpoints(DiscoverLocalEndpoints(7000));
  EXPECT_EQ(discoverEndpointsWith(7000, [] { return std::string(); }), local);

  Strings withPublic = local;
  withPublic.insert(withPublic.begin(), "203.0.113.7:7000");
  EXPECT_EQ(discoverEndpointsWith(7000, [] { return std::string("203.0.113.7"); }), OrderEndpoints(withPublic));
  EXPECT_EQ(discoverEndpointsWith(7000, [] { return std::string("203.0.113.7"); }).front(), "203.0.113.7:7000");

  EXPECT_EQ(discoverEndpointsWith(0, [] { return std::string("203.0.113.7"); }).front(), "203.0.113.7:51820");

  if (!local.empty()) {
    std::string host, port;
    ASSERT_TRUE(splitHostPort(local.back(), host, port));
    const Strings same = discoverEndpointsWith(7000, [&] { return host; });
    // An answer that is a local address is registered once.
    EXPECT_EQ(same.size(), local.size());
    EXPECT_EQ(std::count(same.begin(), same.end(), local.back()), 1);
  }
}

TEST(DiscoverEndpoints, ThroughALoopbackEchoService) {
  EchoService echo;
  echo.answer(200, "198.51.100.20\n");
  const auto got = discoverEndpointsWith(41000, [&] { return probePublicIPv4At(echo.url(), kAnswerTimeout); });
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "198.51.100.20:41000");
}

}  // namespace
}  // namespace korvane::client
