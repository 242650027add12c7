#include "platform/request_gate.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/gate_socket.h"

namespace korvane::platform {
namespace {

using namespace gate_detail;
using Clock = std::chrono::steady_clock;

// What one poll round reads from a connection at most, so that one fast sender cannot starve
// the rest of the loop.
constexpr std::size_t kReadChunk = 4096;
// Read and dropped from a refused head's connection before it is closed.
constexpr std::size_t kDrainOnRefusal = 64 * 1024;
// Accepts per round: enough to drain a burst, few enough to keep serving the waiting heads.
constexpr int kAcceptsPerRound = 256;
// After the system refused an accept for want of resources.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// The loop wakes at least this often even with nothing to do.
constexpr auto kLongestWait = std::chrono::milliseconds(1000);

int millisUntil(Clock::time_point t, Clock::time_point now) {
  if (t <= now) return 0;
  return static_cast<int>(std::min<std::int64_t>(
      std::chrono::ceil<std::chrono::milliseconds>(t - now).count(), kLongestWait.count()));
}

class Conn final : public GateConn {
 public:
  Conn(Sock s, TcpEnds ends, std::chrono::milliseconds io) : sock_(s), ends_(std::move(ends)), io_(io) {}
  ~Conn() override { closeSock(sock_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  long read(char* data, std::size_t size) override {
    const long n = readSome(data, size);
    if (n > 0) consumed_ += static_cast<std::uint64_t>(n);
    return n;
  }

  long write(const char* data, std::size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      const long n = sendSome(sock_, data + done, size - done);
      if (n == kWouldBlock) {
        if (waitOne(sock_, true, static_cast<int>(io_.count())) != 1) return -1;
        continue;
      }
      if (n < 0) return -1;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
  }

  bool readable() const override { return used_ < buffer_.size() || waitOne(sock_, false, 0) == 1; }
  bool writable() const override { return waitOne(sock_, true, static_cast<int>(io_.count())) == 1; }
  const TcpEnds& ends() const override { return ends_; }
  std::size_t headBytes() const override { return headBytes_; }
  std::uint64_t consumed() const override { return consumed_; }
  std::intptr_t handle() const override { return sock_; }

  // The gate's side: a head being gathered.
  void startHead(Clock::time_point deadline) {
    // Bytes a worker did not read (a pipelined next request) are the start of the next head.
    buffer_.erase(0, used_);
    used_ = 0;
    deadline_ = deadline;
    scanned_ = 0;
    lines_ = 0;
    headBytes_ = 0;
    consumed_ = 0;
  }
  Sock sock() const { return sock_; }
  Clock::time_point deadline() const { return deadline_; }
  std::string& buffer() { return buffer_; }

  enum class Head { partial, complete, tooLarge };
  // Looks at the bytes that arrived since the last look only.
  Head examine(const GateLimits& limits) {
    for (; scanned_ < buffer_.size(); ++scanned_) {
      if (buffer_[scanned_] != '\n') continue;
      ++lines_;
      if (scanned_ >= 3 && buffer_.compare(scanned_ - 3, 4, "\r\n\r\n") == 0) {
        headBytes_ = scanned_ + 1;
        return headBytes_ > limits.maxHeadBytes ? Head::tooLarge : Head::complete;
      }
      // The request line plus the header lines.
      if (lines_ > limits.maxHeaderLines + 1) return Head::tooLarge;
    }
    return buffer_.size() >= limits.maxHeadBytes ? Head::tooLarge : Head::partial;
  }

 private:
  long readSome(char* data, std::size_t size) {
    if (used_ < buffer_.size()) {
      const std::size_t n = std::min(size, buffer_.size() - used_);
      std::copy_n(buffer_.data() + used_, n, data);
      used_ += n;
      if (used_ == buffer_.size()) buffer_.clear(), used_ = 0;
      return static_cast<long>(n);
    }
    for (;;) {
      const long n = recvSome(sock_, data, size);
      if (n != kWouldBlock) return n;
      if (waitOne(sock_, false, static_cast<int>(io_.count())) != 1) return -1;
    }
  }

  const Sock sock_;
  const TcpEnds ends_;
  const std::chrono::milliseconds io_;
  std::string buffer_;
  std::size_t used_ = 0;  // buffer_ bytes already read by a worker
  Clock::time_point deadline_{};
  std::size_t scanned_ = 0;
  std::size_t lines_ = 0;
  std::size_t headBytes_ = 0;
  std::uint64_t consumed_ = 0;
};

// Several lines of the same kind in a burst become one line a second with a count.
class QuietLog {
 public:
  explicit QuietLog(GateLog log) : log_(std::move(log)) {}
  void say(const std::string& line) {
    if (!log_) return;
    const auto now = Clock::now();
    if (now - last_ < std::chrono::seconds(1)) {
      ++held_;
      return;
    }
    last_ = now;
    log_(held_ == 0 ? line : line + " (and " + std::to_string(held_) + " more like it)");
    held_ = 0;
  }

 private:
  GateLog log_;
  Clock::time_point last_{};
  std::size_t held_ = 0;
};

class Gate final : public RequestGate {
 public:
  Gate(Sock listener, Sock wake, int port, GateLimits limits, OwnerCheck owner, GateLog log)
      : listener_(listener),
        wake_(wake),
        port_(port),
        limits_(std::move(limits)),
        owner_(owner ? std::move(owner) : OwnerCheck(peerIsSameUser)),
        refusals_(log),
        troubles_(log),
        drops_(std::move(log)) {}
  ~Gate() override {
    closeSock(listener_);
    closeSock(wake_);
  }

  int port() const override { return port_; }
  std::size_t waiting() const override { return waitingCount_.load(); }

  void resume(std::unique_ptr<GateConn> conn) override {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;  // closed as it goes
      resumed_.emplace_back(static_cast<Conn*>(conn.release()));
    }
    wake(wake_);
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake(wake_);
  }

  Status run(std::function<void(std::unique_ptr<GateConn>)> ready) override {
    std::vector<PollEntry> entries;
    Clock::time_point acceptPausedUntil{};
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
      }
      auto now = Clock::now();
      const bool accepting = now >= acceptPausedUntil;
      entries.clear();
      entries.push_back({wake_, false, false});
      entries.push_back({accepting ? listener_ : kNoSock, false, false});
      Clock::time_point next = now + kLongestWait;
      if (!accepting) next = std::min(next, acceptPausedUntil);
      for (const auto& c : waiting_) {
        entries.push_back({c->sock(), false, false});
        next = std::min(next, c->deadline());
      }
      if (pollAll(entries.data(), entries.size(), millisUntil(next, now)) < 0) {
        troubles_.say("panel: waiting for connections failed; trying again");
        std::this_thread::sleep_for(kAcceptPause);
        continue;
      }
      now = Clock::now();
      // Heads first, so that a connection dropped below for room is not one that just finished.
      for (std::size_t i = 0; i < waiting_.size(); ++i) {
        if (!entries[i + 2].ready) continue;
        readInto(waiting_[i], ready);
      }
      if (entries[0].ready) {
        drainWake(wake_);
        takeResumed(now, ready);
      }
      if (accepting && entries[1].ready) {
        if (auto st = acceptAll(now, acceptPausedUntil); !st) {
          closeAll();
          return st;
        }
      }
      // Heads past their deadline end quietly: a slow client is not news.
      std::erase_if(waiting_, [&](const std::unique_ptr<Conn>& c) { return !c || c->deadline() <= now; });
      waitingCount_.store(waiting_.size());
    }
    closeAll();
    return {};
  }

 private:
  void readInto(std::unique_ptr<Conn>& c, const std::function<void(std::unique_ptr<GateConn>)>& ready) {
    std::string& b = c->buffer();
    const std::size_t room = limits_.maxHeadBytes + 4 - std::min(b.size(), limits_.maxHeadBytes);
    const std::size_t at = b.size();
    b.resize(at + std::min(room, kReadChunk));
    const long n = recvSome(c->sock(), b.data() + at, b.size() - at);
    b.resize(at + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n == kWouldBlock) return;
    if (n <= 0) {
      c.reset();
      return;
    }
    switch (c->examine(limits_)) {
      case Conn::Head::partial:
        return;
      case Conn::Head::tooLarge:
        // Best effort: the answer goes out if the socket takes it at once, never waited for.
        if (!limits_.tooLargeAnswer.empty()) {
          (void)sendSome(c->sock(), limits_.tooLargeAnswer.data(), limits_.tooLargeAnswer.size());
        }
        // What has already arrived is read away, a little, so that the close is a normal end and
        // not a reset that could overtake the answer; a flood gets no more than that.
        for (std::size_t drained = 0; drained < kDrainOnRefusal;) {
          char scrap[4096];
          const long more = recvSome(c->sock(), scrap, sizeof(scrap));
          if (more <= 0) break;
          drained += static_cast<std::size_t>(more);
        }
        c.reset();
        return;
      case Conn::Head::complete:
        ready(std::move(c));
        return;
    }
  }

  void takeResumed(Clock::time_point now, const std::function<void(std::unique_ptr<GateConn>)>& ready) {
    std::vector<std::unique_ptr<Conn>> back;
    {
      std::lock_guard lock(mu_);
      back.swap(resumed_);
    }
    for (auto& c : back) {
      c->startHead(now + limits_.idleLimit);
      // A pipelined next request may already be here in full.
      if (!c->buffer().empty()) {
        const auto head = c->examine(limits_);
        if (head == Conn::Head::complete) {
          ready(std::move(c));
          continue;
        }
        if (head == Conn::Head::tooLarge) continue;
      }
      admit(std::move(c));
    }
  }

  // At the cap the oldest unfinished head makes room: a newcomer is as likely to be the user as
  // anyone, and whoever holds connections open longest is the one who should lose them.
  void admit(std::unique_ptr<Conn> c) {
    std::erase_if(waiting_, [](const std::unique_ptr<Conn>& w) { return !w; });
    if (waiting_.size() >= limits_.maxWaiting) {
      dropOldest();
    }
    waiting_.push_back(std::move(c));
  }

  bool dropOldest() {
    for (auto& w : waiting_) {
      if (!w) continue;
      w.reset();
      drops_.say("panel: too many connections waiting; closed the oldest");
      std::erase_if(waiting_, [](const std::unique_ptr<Conn>& x) { return !x; });
      return true;
    }
    return false;
  }

  Status acceptAll(Clock::time_point now, Clock::time_point& pausedUntil) {
    for (int i = 0; i < kAcceptsPerRound; ++i) {
      Sock s = kNoSock;
      std::string reason;
      switch (acceptOne(listener_, s, reason)) {
        case Accepted::none:
          return {};
        case Accepted::transient:
          // Out of descriptors: an old unfinished head gives its own up for the newcomer.
          if (outOfDescriptors(reason) && dropOldest()) continue;
          troubles_.say("panel: " + reason + "; accepting again shortly");
          pausedUntil = now + kAcceptPause;
          return {};
        case Accepted::failed:
          return err("panel listener: " + reason);
        case Accepted::socket:
          break;
      }
      TcpEnds ends = endsOf(s);
      auto mine = owner_(ends);
      if (!mine || !*mine) {
        refusals_.say("panel: refused a connection from " + ends.remoteIp + ":" + std::to_string(ends.remotePort) +
                      (mine ? ": another user's program" : ": " + mine.error().message()));
        closeSock(s);
        continue;
      }
      auto c = std::make_unique<Conn>(s, std::move(ends), limits_.ioTimeout);
      c->startHead(now + limits_.headDeadline);
      admit(std::move(c));
    }
    return {};
  }

  void closeAll() {
    waiting_.clear();
    waitingCount_.store(0);
    std::vector<std::unique_ptr<Conn>> back;
    std::lock_guard lock(mu_);
    back.swap(resumed_);
  }

  const Sock listener_;
  const Sock wake_;
  const int port_;
  const GateLimits limits_;
  const OwnerCheck owner_;
  // Used by the loop's task only.
  QuietLog refusals_, troubles_, drops_;
  std::vector<std::unique_ptr<Conn>> waiting_;  // oldest first; null once closed
  std::atomic<std::size_t> waitingCount_{0};

  std::mutex mu_;
  // Guarded by mu_.
  bool stopping_ = false;
  std::vector<std::unique_ptr<Conn>> resumed_;
};

}  // namespace

Result<std::unique_ptr<RequestGate>> RequestGate::listen(std::string_view ip, int port, GateLimits limits,
                                                         OwnerCheck owner, GateLog log) {
  int bound = 0;
  auto listener = listenTcp(ip, port, bound);
  if (!listener) return std::unexpected(listener.error());
  auto wakeSock = wakeSocket();
  if (!wakeSock) {
    closeSock(*listener);
    return std::unexpected(wakeSock.error());
  }
  return std::make_unique<Gate>(*listener, *wakeSock, bound, std::move(limits), std::move(owner), std::move(log));
}

}  // namespace korvane::platform
