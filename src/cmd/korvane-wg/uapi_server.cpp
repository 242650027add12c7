/*
 * Serves the configuration protocol over a UNIX socket, one connection at a time on one thread.
 * listen prepares the folder and socket; serve then waits on the listener, a signalfd and an
 * inotify watch, and hands each connection to serveConnection. That cuts the byte stream into
 * lines for a Request, which keeps its state between lines and calls the engine at the blank line
 * ending a request. Signals and deletion of the socket file are noticed between connections.
 */
#include "uapi_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace korvane::wgcmd {
namespace {

std::string sysError(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// send may take only part of the data, so the loop drops what was sent and goes on. MSG_NOSIGNAL
// makes a closed peer an ordinary error instead of SIGPIPE.
bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    auto r = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(std::size_t(r));
  }
  return true;
}

// The protocol answers with the negated errno value, which the wg tool turns back into the
// system's wording ("Address already in use").
std::string errnoLine(int code) { return "errno=" + std::to_string(code ? -code : 0) + "\n\n"; }

}  // namespace

Request::Answer Request::line(std::string_view line) {
  if (op_ == Op::kNone) {
    if (line.empty()) return {};  // a stray blank line between requests
    if (line == "get=1") {
      op_ = Op::kGet;
    } else if (line == "set=1") {
      op_ = Op::kSet;
      parser_.emplace();
    } else {
      // On Linux EINVAL is 22, so the peer reads "errno=-22" and a blank line before the close.
      return {errnoLine(EINVAL), true};  // not this protocol: hang up
    }
    return {};
  }
  if (!line.empty()) {
    // The error is answered at the blank line and not here, so replies stay in step with requests.
    if (op_ == Op::kGet) badGet_ = true;
    if (op_ == Op::kSet) parser_->line(line);
    return {};
  }
  // The empty line ends the request.
  Answer a;
  if (op_ == Op::kGet) {
    if (badGet_) {
      a.text = errnoLine(EINVAL);
    } else if (auto text = engine_.get(); !text) {
      a.text = errnoLine(text.error().code() ? text.error().code() : EIO);
    } else {
      a.text = *text + "\n";
    }
  } else {
    auto change = parser_->finish();
    // A failed parse never reaches the engine; its error takes the same path as a failed apply.
    Status s = change ? engine_.apply(*change) : Status(std::unexpected(change.error()));
    if (!s) {
      logLine("t-saly set failed: " + s.error().message());
      // An error without a code becomes EINVAL, since "errno=0" would report success.
      a.text = errnoLine(s.error().code() ? s.error().code() : EINVAL);
    } else {
      a.text = errnoLine(0);
    }
  }
  // Clears the state so that the same connection can send another request.
  op_ = Op::kNone;
  badGet_ = false;
  parser_.reset();
  return a;
}

Result<std::unique_ptr<UapiServer>> UapiServer::listen(const std::string& dir, const std::string& name) {
  if (::mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) return err(sysError("mkdir " + dir), errno);
  struct stat st{};
  // lstat does not follow a symbolic link, so a link in place of the folder is refused too.
  if (::lstat(dir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0)
    return err(dir + " is not a directory owned by root", EPERM);
  std::string path = dir + "/" + name + ".sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves room for the terminator: with Linux's 108-byte sun_path, the longest path is 107
  // characters.
  if (path.size() >= sizeof addr.sun_path) return err("socket path too long", ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  // A live server on this name keeps it; a stale socket file is replaced.
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    // A connection succeeds only if some process is listening; a leftover file refuses it.
    bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (live) return err("interface " + name + " is already served at " + path, EADDRINUSE);
  }
  ::unlink(path.c_str());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(sysError("socket"), errno);
  // The umask is process-wide, so it is narrowed just for bind, which creates the socket file
  // without group or other access.
  mode_t old = ::umask(0077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc < 0 || ::listen(fd, 16) < 0) {
    // close may overwrite errno, which sysError reads below.
    auto e = errno;
    ::close(fd);
    errno = e;
    return err(sysError("listen on " + path), e);
  }
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Watches the folder, so events carry a file name; a rename away counts as deletion. Added after
  // the unlink above, it does not report the stale file's removal. If inotify is unavailable, the
  // server runs without this check.
  if (in >= 0) ::inotify_add_watch(in, dir.c_str(), IN_DELETE | IN_MOVED_FROM);
  return std::unique_ptr<UapiServer>(new UapiServer(fd, in, path, name));
}

UapiServer::~UapiServer() {
  ::close(fd_);
  if (inotify_ >= 0) ::close(inotify_);
  ::unlink(path_.c_str());
}

void UapiServer::serveConnection(engine::Engine& engine, int conn) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || cred.uid != 0) return;
  // A peer silent for five seconds makes recv fail, which ends the connection and frees the only
  // serving thread.
  timeval tv{5, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Lines are handled as they arrive, so only one line is ever held, however long the
  // configuration; a line longer than any the protocol has ends the connection.
  Request request(engine);
  std::string buf;
  char chunk[16384];
  for (;;) {
    auto r = ::recv(conn, chunk, sizeof chunk, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    buf.append(chunk, std::size_t(r));
    std::size_t start = 0;
    // For "get=1\n\nse" this handles "get=1" and "", leaves start at 7 and keeps "se" for the next
    // chunk.
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto answer = request.line(std::string_view(buf).substr(start, nl - start));
      if (!answer.text.empty() && !writeAll(conn, answer.text)) return;
      if (answer.hangUp) return;
    }
    buf.erase(0, start);
    // Complete lines are gone by now, so the limit applies to the unfinished one.
    if (buf.size() > kMaxLine) return;
  }
}

void UapiServer::serve(engine::Engine& engine) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  int sfd = ::signalfd(-1, &mask, SFD_CLOEXEC);
  for (;;) {
    pollfd p[3] = {{fd_, POLLIN, 0}, {sfd, POLLIN, 0}, {inotify_, POLLIN, 0}};
    if (::poll(p, inotify_ >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    if (inotify_ >= 0 && p[2].revents) {
      alignas(inotify_event) char ev[4096];
      bool gone = false;
      // The descriptor is non-blocking, so reading goes on until the queue is empty.
      for (ssize_t n; (n = ::read(inotify_, ev, sizeof ev)) > 0;) {
        for (char* q = ev; q < ev + n;) {
          auto* e = reinterpret_cast<inotify_event*>(q);
          if (e->len && std::string(e->name) == name_ + ".sock") gone = true;
          // Records vary in size, as len counts the name with its padding: "wg0.sock" is padded to
          // 16 bytes, so the step is 32.
          q += sizeof(inotify_event) + e->len;
        }
      }
      if (gone) break;
    }
    if (p[0].revents & POLLIN) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) {
        serveConnection(engine, conn);
        ::close(conn);
      }
    }
  }
  if (sfd >= 0) ::close(sfd);
}

}  // namespace korvane::wgcmd
