// A real coturn for tests on Linux: started on a free port of 127.0.0.1 from a private (0600)
// configuration file, so its secret never shows in a process list, taking TURN REST
// credentials made with kSecret, and stopped when the object goes. Linux only.
#pragma once
#ifndef _WIN32

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/encoding.h"
#include "reach/turn_client.h"

namespace korvane::reach::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kSecret = "turn-client-test-secret";
inline constexpr std::string_view kRealm = "korvane.test";

// Where coturn's program is, or "" when it is not installed.
inline std::string turnserverProgram() {
  for (const char* p : {"/usr/bin/turnserver", "/usr/sbin/turnserver", "/usr/local/bin/turnserver"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

// A port of 127.0.0.1 that was free for UDP and TCP alike a moment ago (coturn listens on
// both), below the range coturn takes its relayed ports from; 0 when none was found.
inline std::uint16_t freeListeningPort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    if (udp >= 0 && ::bind(udp, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
      socklen_t size = sizeof a;
      ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &size);
      port = ntohs(a.sin_port);
    }
    if (udp >= 0) ::close(udp);
    if (port == 0 || port >= 49152) continue;
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool free = tcp >= 0 && ::bind(tcp, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    if (tcp >= 0) ::close(tcp);
    if (free) return port;
  }
  return 0;
}

// coturn on 127.0.0.1:<port> taking TURN REST credentials made with kSecret; stopped when this goes.
class Coturn {
 public:
  Coturn(const std::string& program, std::string_view tag) {
    const std::string base = "/tmp/korvane-coturn-" + std::string(tag) + "-" + std::to_string(::getpid());
    config_ = base + ".conf";
    log_ = base + ".log";
    port_ = freeListeningPort();
    const int fd = ::open(config_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    std::ostringstream c;
    c << "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=" << port_
      << "\nalt-listening-port=0\nno-tls\nno-dtls\nno-cli\nrelay-threads=1\nuse-auth-secret\n"
      << "static-auth-secret=" << kSecret << "\nrealm=" << kRealm << "\nallow-loopback-peers\n"
      << "log-file=stdout\npidfile=" << base << ".pid\n";
    const std::string text = c.str();
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) return;
    // Its output goes to the log, opened for it by the spawn itself.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    std::string argv0 = program, flag = "-c", file = config_;
    char* argv[] = {argv0.data(), flag.data(), file.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &files, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
  }
  ~Coturn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 1000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    for (const auto& f : {config_, log_, config_.substr(0, config_.size() - 5) + ".pid"}) std::remove(f.c_str());
  }
  bool started() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The end of coturn's log, for a failure's message.
  std::string log() const {
    std::ifstream f(log_);
    const std::string all{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    return all.substr(all.size() - std::min<std::size_t>(all.size(), 4000));
  }

 private:
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string config_;
  std::string log_;
};

// Fresh TURN REST credentials, as the control plane hands them out.
inline TurnCredentials credentials(std::string_view device) {
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                          .count();
  TurnCredentials c;
  c.username = std::to_string(expiry) + ":" + std::string(device);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha1(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(c.username.data()), c.username.size(), mac, &size);
  c.password = base64Encode(std::span<const std::uint8_t>(mac, size));
  return c;
}

}  // namespace korvane::reach::testing

#endif
