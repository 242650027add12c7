/*
 * Wraps non-blocking Linux sockets in connections and listeners whose calls look blocking, yet end
 * at a deadline or when another thread stops them. Reads, writes, file sends and accepts try the
 * system call first, wait in poll only if it would block, then go round again. Shutdown sets a
 * stop flag and then fires an eventfd that poll watches beside the socket, so a woken thread finds
 * the flag at the top of its loop. The descriptor is a plain int, so threads inside a call must be
 * stopped with shutdown and have left it before close runs.
 */
#include "platform/tcp.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/linux/errno_text.h"
#include "platform/linux/file_fd.h"
#include "platform/socket_address.h"
#include "platform/tcp_copy.h"

namespace korvane::platform {

namespace {

using linux_detail::errnoError;
using socket_detail::asSockaddr;
using Clock = std::chrono::steady_clock;

constexpr const char* kClosedText = "use of closed network connection";

// sendfile has no MSG_NOSIGNAL: a peer that has gone would end the whole program with SIGPIPE.
// The signal is held for this thread during the call, and one raised by it is taken away.
class HeldSigpipe {
 public:
  HeldSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~HeldSigpipe() {
    const timespec none{};
    // The zero timeout makes this a poll that ends once no SIGPIPE is pending. It has to come
    // before the old mask is restored, or the pending signal would be delivered at that moment.
    while (::sigtimedwait(&pipe_, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  HeldSigpipe(const HeldSigpipe&) = delete;
  HeldSigpipe& operator=(const HeldSigpipe&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
};

// Gives "" when the kernel has no address to report, as for a closed descriptor (-1), so an error
// text built after close reads "read tcp ->: ...".
std::string sockText(int fd, bool peer) {
  UdpAddress a;
  socklen_t len = sizeof(a.storage);
  auto* sa = reinterpret_cast<sockaddr*>(a.storage.data());
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return "";
  a.size = len;
  return udpAddressText(a);
}

// Milliseconds for poll until `deadline`, never more than `cap` (-1: no cap).
int pollTimeout(TcpDeadline deadline, int cap) {
  if (deadline == kNoDeadline) return cap;
  // Rounded up: with 0.4 ms left poll gets 1, where rounding down would give 0 and make the caller
  // spin until the deadline. With 250 ms left and a cap of 100, successive calls give about 100,
  // 100 and 50.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  if (cap >= 0 && left > cap) return cap;
  // Keeps the count within int. A wait cut short here is no timeout, because waitReady checks the
  // clock and polls again.
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events`, the wake-up fires or the deadline passes.
// Returns 1 ready, 0 timeout, -1 woken.
int waitReady(int fd, short events, int wake, TcpDeadline deadline) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int timeout = pollTimeout(deadline, -1);
    const int rc = ::poll(fds, 2, timeout);
    if (rc < 0 && errno == EINTR) continue;
    // Tested before the socket, so a stop wins when both are ready. Error and hang-up events on
    // the socket count as ready too; the caller's next system call then reports the actual error.
    if (fds[1].revents != 0) return -1;
    if (rc > 0) return 1;
    if (deadline != kNoDeadline && Clock::now() >= deadline) return 0;
  }
}

// Sets fd to -1 even when close fails, since Linux has released the number by then and a second
// close could hit an unrelated file. This also lets the destructors call close again after an
// explicit one.
Status closeSocket(int& fd) {
  if (fd < 0) return {};
  const int rc = ::close(fd);
  const int e = errno;
  fd = -1;
  if (rc != 0) return err(errnoError("close tcp", "", e));
  return {};
}

class Wake {
 public:
  // On failure fd_ is -1, an entry poll ignores, so no wake-up would ever arrive. That is why the
  // owners expose ok() and it is checked before an object is handed out.
  Wake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Wake() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // The counter stays above zero, so every later poll on it returns at once as well.
  void fire() {
    // An eventfd takes writes of exactly eight bytes. Nothing here reads the counter back.
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(fd_, &one, sizeof one);
    (void)ignored;
  }

 private:
  int fd_;
};

class LinuxTcpConn final : public TcpConn {
 public:
  explicit LinuxTcpConn(int fd) : fd_(fd) {}
  ~LinuxTcpConn() override { (void)close(); }

  bool ok() const { return wake_.fd() >= 0; }
  std::string localAddress() const override { return sockText(fd_, false); }
  std::string remoteAddress() const override { return sockText(fd_, true); }
  std::string remoteHost() const override {
    UdpAddress a;
    socklen_t len = sizeof(a.storage);
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(a.storage.data()), &len) != 0) return "";
    return socket_detail::ipText(asSockaddr(a));
  }

  // Takes effect at the next wait: one already in poll keeps the deadline it started with.
  void setReadDeadline(TcpDeadline d) override { readDeadline_.store(d.time_since_epoch().count()); }
  void setWriteDeadline(TcpDeadline d) override { writeDeadline_.store(d.time_since_epoch().count()); }

  // Returns 0 when the peer has finished sending, or for an empty buffer. Because recv comes
  // before the wait, data that has already arrived is returned even after the deadline has passed.
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      if (stopped_.load(std::memory_order_acquire)) return err(op("read") + ": " + kClosedText);
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return err(errnoError(op("read"), "", errno));
      const int w = waitReady(fd_, POLLIN, wake_.fd(), deadline(readDeadline_));
      // Only the timeout is handled here. Ready (1) and woken (-1) both go back to the top, where
      // the stop flag is looked at before the next recv.
      if (w == 0) return err(op("read") + ": i/o timeout");
    }
  }

  // Sends all of data or fails; an error does not tell how much had already gone out. Empty data
  // succeeds without looking at the stop flag.
  Status write(std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      if (stopped_.load(std::memory_order_acquire)) return err(op("write") + ": " + kClosedText);
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        data = data.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return err(errnoError(op("write"), "", errno));
      const int w = waitReady(fd_, POLLOUT, wake_.fd(), deadline(writeDeadline_));
      if (w == 0) return err(op("write") + ": i/o timeout");
    }
    return {};
  }

  // Sends at most max bytes and may send fewer, so callers repeat it until it returns 0 at the end
  // of the file.
  Result<std::size_t> sendFile(File& file, std::size_t max) override {
    const int in = linux_detail::fileDescriptor(file);
    if (in < 0 || !sendfileWorks_) return sendCopy(file, max);
    HeldSigpipe held;
    for (;;) {
      if (stopped_.load(std::memory_order_acquire)) return err(op("write") + ": " + kClosedText);
      // With a null offset the kernel reads from the file's own position and advances it, so the
      // next call carries on from there. sendfile has no MSG_DONTWAIT either: it relies on the
      // socket having been opened with SOCK_NONBLOCK.
      const ssize_t n = ::sendfile(fd_, in, nullptr, max);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      // The switch to copying lasts for the rest of the connection, for later files as well.
      if (errno == EINVAL || errno == ENOSYS) {
        // A file system that cannot hand its pages to a socket: the bytes pass through here.
        sendfileWorks_ = false;
        return sendCopy(file, max);
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) return err(errnoError(op("write"), "", errno));
      const int w = waitReady(fd_, POLLOUT, wake_.fd(), deadline(writeDeadline_));
      if (w == 0) return err(op("write") + ": i/o timeout");
    }
  }

  // Looks without waiting or consuming data. A peer that has only closed its sending side counts
  // as closed, even if bytes from it are still unread; unread bytes alone do not.
  bool peerClosed() override {
    if (stopped_.load(std::memory_order_acquire)) return true;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  void shutdown() override {
    // The exchange lets only the first call through. It also stops a call made after close, which
    // sets the same flag, from using a descriptor number that is gone.
    if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
    ::shutdown(fd_, SHUT_RDWR);
    wake_.fire();
  }

  Status close() override {
    stopped_.store(true, std::memory_order_release);
    return closeSocket(fd_);
  }

 private:
  Result<std::size_t> sendCopy(File& file, std::size_t max) { return tcp_detail::sendByCopy(*this, file, max, copy_); }

  // "read tcp 127.0.0.1:1->127.0.0.2:2"
  std::string op(const char* what) const {
    return std::string(what) + " tcp " + localAddress() + "->" + remoteAddress();
  }
  static TcpDeadline deadline(const std::atomic<TcpDeadline::rep>& d) {
    return TcpDeadline(TcpDeadline::duration(d.load()));
  }

  int fd_;
  Wake wake_;
  std::atomic<bool> stopped_{false};
  std::atomic<TcpDeadline::rep> readDeadline_{kNoDeadline.time_since_epoch().count()};
  std::atomic<TcpDeadline::rep> writeDeadline_{kNoDeadline.time_since_epoch().count()};
  // Used by the one thread that writes:
  std::vector<std::uint8_t> copy_;
  bool sendfileWorks_ = true;
};

class LinuxTcpListener final : public TcpListener {
 public:
  explicit LinuxTcpListener(int fd) : fd_(fd) {}
  ~LinuxTcpListener() override { (void)close(); }

  bool ok() const { return wake_.fd() >= 0; }
  std::string localAddress() const override { return sockText(fd_, false); }

  Result<std::unique_ptr<TcpConn>> accept() override {
    for (;;) {
      if (stopped_.load(std::memory_order_acquire)) return err("accept tcp " + localAddress() + ": " + kClosedText);
      // Linux does not pass the listener's flags on to accepted sockets, so both are asked for
      // again here.
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) {
        auto conn = std::make_unique<LinuxTcpConn>(c);
        if (!conn->ok()) return err(errnoError("accept tcp", localAddress(), errno));
        return std::unique_ptr<TcpConn>(std::move(conn));
      }
      // A connection that went away before it was taken is no reason to stop listening.
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return err(errnoError("accept tcp", localAddress(), errno));
      // The result is not needed: ready or woken, the top of the loop decides.
      waitReady(fd_, POLLIN, wake_.fd(), kNoDeadline);
    }
  }

  // Ends a waiting accept but leaves the socket open, so the port stays bound until close.
  void shutdown() override {
    stopped_.store(true, std::memory_order_release);
    wake_.fire();
  }

  Status close() override {
    stopped_.store(true, std::memory_order_release);
    return closeSocket(fd_);
  }

 private:
  int fd_;
  Wake wake_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

// True for errors that say nothing against the listener itself. accept() already retries the last
// three, so what it passes on are shortages of descriptors or memory. The waiting connection stays
// queued then, so a caller that retries without a pause would spin.
bool transientAcceptError(const Error& e) {
  switch (e.code()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
      return true;
    default:
      return false;
  }
}

Result<std::unique_ptr<TcpConn>> TcpConn::dial(std::string_view address, std::chrono::milliseconds timeout,
                                                std::stop_token stop) {
  const std::string where(address);
  auto to = resolveUdpAddress(address);
  if (!to) return errWrap(to.error(), "dial tcp: ");
  const int fd = ::socket(asSockaddr(*to)->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return err(errnoError("dial tcp", where, errno));
  // From here conn owns fd, so each early return below closes it.
  auto conn = std::make_unique<LinuxTcpConn>(fd);
  if (!conn->ok()) return err(errnoError("dial tcp", where, errno));
  // TCP_NODELAY sends small writes at once instead of holding them back to be merged. A failure is
  // ignored, as the connection works without it.
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc;
  do {
    rc = ::connect(fd, asSockaddr(*to), to->size);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) return err(errnoError("dial tcp", where, errno));
  const TcpDeadline deadline = Clock::now() + timeout;
  // Skipped when connect succeeded at once; otherwise the handshake is still running in the
  // background.
  while (rc != 0) {
    if (stop.stop_requested()) return err("dial tcp " + where + ": operation was canceled");
    pollfd p{fd, POLLOUT, 0};
    // Short slices, so that a stop is seen without a callback on the token.
    const int n = ::poll(&p, 1, pollTimeout(deadline, 100));
    if (n < 0 && errno != EINTR) return err(errnoError("dial tcp", where, errno));
    if (n > 0) {
      // A failed connect makes the socket writable too, so POLLOUT alone proves nothing; SO_ERROR
      // holds the outcome, with 0 for connected.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) return err(errnoError("dial tcp", where, soErr));
      break;
    }
    if (Clock::now() >= deadline) return err("dial tcp " + where + ": i/o timeout");
  }
  return std::unique_ptr<TcpConn>(std::move(conn));
}

// Port 0 lets the kernel choose a free port, which localAddress() then reports.
Result<std::unique_ptr<TcpListener>> TcpListener::listen(std::string_view address) {
  const std::string where(address);
  auto at = resolveUdpAddress(address);
  if (!at) return errWrap(at.error(), "listen tcp: ");
  const int fd = ::socket(asSockaddr(*at)->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return err(errnoError("listen tcp", where, errno));
  auto ln = std::make_unique<LinuxTcpListener>(fd);
  if (!ln->ok()) return err(errnoError("listen tcp", where, errno));
  // Lets a restarted program listen again while old connections linger in TIME_WAIT; on Linux
  // it never lets a second listener share the port.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, asSockaddr(*at), at->size) != 0) return err(errnoError("listen tcp", where, errno));
  if (::listen(fd, SOMAXCONN) != 0) return err(errnoError("listen tcp", where, errno));
  return std::unique_ptr<TcpListener>(std::move(ln));
}

}  // namespace korvane::platform
