#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/http.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/test_temp_dir.h"
#include "platform/test_http_server.h"

namespace korvane::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// Answers one connection on 127.0.0.1 with a fixed byte string, for heads that a real server
// library would not write (odd reason phrases, none at all, a body cut short).
class CannedServer {
 public:
  explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serveOne() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::string_view out = answer_;
    while (!out.empty()) {
      ssize_t n = ::write(c, out.data(), out.size());
      if (n <= 0) break;
      out.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(c);
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(LinuxHttpTest, StatusTextKeepsTheServersPhraseOrFallsBackToTheStandardOne) {
  struct Case {
    std::string statusLine;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"HTTP/1.1 299 Custom Phrase With  Spaces", 299, "299 Custom Phrase With  Spaces"},
      {"HTTP/1.1 404 Nicht Gefunden", 404, "404 Nicht Gefunden"},
      {"HTTP/1.1 204", 204, "204 No Content"},
      {"HTTP/1.0 503 ", 503, "503 Service Unavailable"},
  };
  auto client = newHttpClient(5s);
  for (const Case& c : cases) {
    CannedServer srv(c.statusLine + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    ASSERT_GT(srv.port(), 0);
    auto got = client->send(get(srv.url()));
    ASSERT_TRUE(got) << c.statusLine << ": " << got.error().message();
    EXPECT_EQ(got->status, c.code);
    EXPECT_EQ(got->statusText, c.text) << c.statusLine;
    if (c.code != 204) {
      EXPECT_EQ(got->body, "ok");
    }
  }
}

TEST(LinuxHttpTest, BodyCutShortIsAnError) {
  CannedServer srv("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly this");
  ASSERT_GT(srv.port(), 0);
  auto got = newHttpClient(5s)->send(get(srv.url()));
  ASSERT_FALSE(got) << "a partial body must not pass as the whole answer";
  EXPECT_THAT(got.error().message(), HasSubstr("Get \"" + srv.url() + "\": "));
}

// gzip of `size` zero bytes: a few hundred kilobytes that decode to as many megabytes as asked.
std::string gzipZeros(std::size_t size) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  static const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[64 * 1024];
  std::size_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    const std::size_t chunk = std::min(left, zeros.size());
    left -= chunk;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(chunk);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

std::size_t peakResidentKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<std::size_t>(ru.ru_maxrss);
}

// A small compressed answer that expands to a gigabyte is refused once its decoded part passes
// the cap, without ever holding much more than the cap.
TEST(LinuxHttpTest, ACompressionBombIsRefusedAtTheCap) {
  const std::string bomb = gzipZeros(std::size_t{1} << 30);
  CannedServer srv("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) +
                   "\r\nConnection: close\r\n\r\n" + bomb);
  ASSERT_GT(srv.port(), 0);
  HttpRequest req = get(srv.url());
  req.maxBody = 4u << 20;
  const std::size_t before = peakResidentKiB();
  auto got = newHttpClient(30s)->send(req);
  const std::size_t after = peakResidentKiB();
  ASSERT_FALSE(got) << "took " << got->body.size() << " bytes";
  EXPECT_THAT(got.error().message(), HasSubstr("response body larger than 4194304 bytes"));
  std::printf("compressed answer of %zu bytes (1 GiB decoded): peak resident memory grew by %zu KiB\n",
              bomb.size(), after > before ? after - before : 0);
}

TEST(LinuxHttpTest, ConnectionsAreReused) {
  testing::LoopbackServer srv;
  std::mutex mu;
  std::set<int> clientPorts;
  srv.server().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    clientPorts.insert(req.remote_port);
    res.set_content("x", "text/plain");
  });
  ASSERT_TRUE(srv.start());
  auto client = newHttpClient(5s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->send(get(srv.url("/"))));
  std::lock_guard lock(mu);
  EXPECT_EQ(clientPorts.size(), 1u) << "each exchange opened a new connection";
}

TEST(LinuxHttpTest, PasswordInTheUrlStaysOutOfErrors) {
  auto got = newHttpClient(5s)->send(get("http://alice:s3cret@127.0.0.1:1/x"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(got.error().message(), HasSubstr("connection refused"));
}

TEST(LinuxHttpTest, LoopbackIsNotSentThroughAProxy) {
  // A proxy address where nothing listens: a request going through it would be refused.
  const char* vars[] = {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"};
  for (const char* v : vars) setEnv(v, "http://127.0.0.1:1");
  testing::LoopbackServer srv;
  srv.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  ASSERT_TRUE(srv.start());
  auto got = newHttpClient(5s)->send(get(srv.url("/")));
  for (const char* v : vars) setEnv(v, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "direct");
}

TEST(LinuxHttpTest, UntrustedCertificateAndNonTlsServerAreTlsFailures) {
  testing::TempDir dir;
  const std::string cert = dir.file("cert.pem");
  const std::string key = dir.file("key.pem");
  auto made = runProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                          "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                          key, "-out", cert});
  if (!made) GTEST_SKIP() << "no openssl tool: " << made.error().message();
  ASSERT_EQ(made->exitCode, 0) << made->output;

  httplib::SSLServer tls(cert.c_str(), key.c_str());
  ASSERT_TRUE(tls.is_valid());
  tls.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  const int port = tls.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { tls.listen_after_bind(); });
  while (!tls.is_running()) std::this_thread::sleep_for(1ms);

  auto client = newHttpClient(5s);
  auto selfSigned = client->send(get("https://127.0.0.1:" + std::to_string(port) + "/"));
  tls.stop();
  serving.join();
  ASSERT_FALSE(selfSigned) << "a self-signed certificate was trusted";
  EXPECT_THAT(selfSigned.error().message(), HasSubstr("tls: "));
  EXPECT_THAT(selfSigned.error().message(), HasSubstr("certificate"));

  // A plain HTTP server where TLS is expected fails in the handshake.
  testing::LoopbackServer plain;
  plain.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain", "text/plain");
  });
  ASSERT_TRUE(plain.start());
  auto notTls = client->send(get("https://127.0.0.1:" + std::to_string(plain.port()) + "/"));
  ASSERT_FALSE(notTls);
  EXPECT_THAT(notTls.error().message(), HasSubstr("tls: "));
}

TEST(LinuxHttpTest, UnreachableNetworkIsNamed) {
  // A network namespace of its own, entered by this thread only, has no route anywhere.
  std::string skip;
  Result<HttpResponse> got = err("not run");
  std::thread isolated([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    got = newHttpClient(5s)->send(get("http://192.0.2.10:8080/api"));
  });
  isolated.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("network is unreachable"));
  EXPECT_THAT(got.error().message(), HasSubstr("192.0.2.10:8080"));
}

}  // namespace
}  // namespace korvane::platform
