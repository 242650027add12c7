// For tests: a loopback client run as another user (nobody), in a forked child that only makes
// system calls. It connects, sends `request`, and reports what it received until the server
// closed. Needs root to change user; say why a test skips otherwise.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace korvane::platform::testing {

inline constexpr unsigned kNobody = 65534;

inline std::string otherUserSkipReason() {
  return ::geteuid() == 0 ? "" : "changing to another user needs root";
}

struct OtherUserResult {
  bool connected = false;
  std::string received;
};

// Fails (nullopt) when the child could not run or did not finish within `limit`.
inline std::optional<OtherUserResult> requestAsOtherUser(int port, const std::string& request,
                                                          std::chrono::seconds limit = std::chrono::seconds(30)) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(pipeFds[0]);
    const int out = pipeFds[1];
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
        ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0) {
      ::_exit(2);
    }
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) ::_exit(3);
    (void)::write(out, "C", 1);
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(s, buf, sizeof(buf), 0);
      if (n <= 0) break;
      (void)::write(out, buf, static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string all;
  const auto end = std::chrono::steady_clock::now() + limit;
  bool finished = false;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(pipeFds[0], buf, sizeof(buf));
    if (n <= 0) {
      finished = true;
      break;
    }
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  if (!finished) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  OtherUserResult r;
  r.connected = !all.empty() && all[0] == 'C';
  if (r.connected) r.received = all.substr(1);
  return r;
}

}  // namespace korvane::platform::testing
