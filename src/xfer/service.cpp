#include "xfer/service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/ip_text.h"
#include "base/log.h"
#include "base/stop_wait.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/tcp.h"

namespace korvane::xfer {

namespace {

using Clock = std::chrono::steady_clock;
using platform::TcpConn;

// Large enough that a loopback or tunnel transfer is not held back by system calls.
constexpr std::size_t kCopyBuffer = 256 * 1024;
// A received file goes to disk in pieces of this size while it arrives, rather than all at once
// in the final flush, which for a large file on a machine with much memory was most of the time.
constexpr std::size_t kWriteBackEvery = 8u << 20;

bool validIP(std::string_view s) { return parseIPv4(s).has_value() || parseIPv6(s).has_value(); }

// How often a waiting offer looks whether its sender is still there.
constexpr auto kSenderWatch = std::chrono::milliseconds(200);
// A listener short of descriptors or buffers pauses before it tries again, longer each time.
constexpr auto kAcceptPauseMin = std::chrono::milliseconds(50);
constexpr auto kAcceptPauseMax = std::chrono::milliseconds(2'000);
// At most one log line per this time about a listener in trouble.
constexpr auto kAcceptLogEvery = std::chrono::seconds(10);

bool isFinal(const std::string& status) {
  return status == "done" || status == "error" || status == "cancelled" || status == "rejected";
}

// Says what goes wrong with a listener without a line per failure: a peer that keeps the
// descriptors used up would otherwise fill the log.
class AcceptLog {
 public:
  void note(const std::string& line) {
    const auto now = Clock::now();
    if (logged_ && now - last_ < kAcceptLogEvery) {
      ++quiet_;
      return;
    }
    logLine(quiet_ > 0 ? line + " (" + std::to_string(quiet_) + " more since the last line)" : line);
    logged_ = true;
    last_ = now;
    quiet_ = 0;
  }

 private:
  bool logged_ = false;
  Clock::time_point last_{};
  int quiet_ = 0;
};

// Joinable tasks: each runs on a std::jthread kept here until it has finished and been joined.
class Tasks {
 public:
  // False once closed: nothing new starts while Close waits for the rest.
  template <class F>
  bool spawn(F&& fn) {
    std::lock_guard lock(m_);
    if (closed_) return false;
    reapLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    list_.push_back(Task{std::jthread([fn = std::forward<F>(fn), done]() mutable {
                           fn();
                           done->store(true, std::memory_order_release);
                         }),
                         done});
    return true;
  }

  void closeAndJoin() {
    std::list<Task> all;
    {
      std::lock_guard lock(m_);
      closed_ = true;
      all.swap(list_);
    }
    for (auto& t : all) {
      if (!t.thread.joinable()) continue;
      // A task can hold the last reference to the owner of this service and so end up here
      // itself; it is on its way out and cannot wait for itself.
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();
      } else {
        t.thread.join();
      }
    }
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked() {
    for (auto it = list_.begin(); it != list_.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        it->thread.join();
        it = list_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex m_;
  // Guarded by m_:
  bool closed_ = false;
  std::list<Task> list_;
};

}  // namespace

// One transfer with what stops it.
struct Tracked {
  Item item;  // every field but done, which lives in `done`
  std::atomic<std::int64_t> done{0};
  // Guarded by State::mu:
  std::stop_source stop;                // fired by a cancel; cuts a dial short
  std::shared_ptr<TcpConn> conn;        // closed by a cancel while the data may flow
  bool receiving = false;               // has a decision queue
  std::optional<bool> decision;         // the queue of one decision
  bool counted = false;                 // among the finished ones that are kept
};

struct Service::State : std::enable_shared_from_this<Service::State> {
  State(std::string inboxIn, AllowedFn allowedIn, Options options)
      : inbox(std::move(inboxIn)), allowed(std::move(allowedIn)), opt(options) {}

  const std::string inbox;
  const AllowedFn allowed;
  const Options opt;
  Tasks tasks;

  mutable std::mutex mu;
  std::condition_variable changed;  // a decision arrived or the service closes
  // Guarded by mu:
  bool autoReceive = false;
  bool closed = false;
  std::shared_ptr<platform::TcpListener> ln;
  // Listeners given up for another address; each is closed by its accept loop when it ends.
  std::vector<std::weak_ptr<platform::TcpListener>> retired;
  bool lnBroken = false;  // ln failed and is being opened again
  std::string listen;
  std::map<std::string, std::shared_ptr<Tracked>, std::less<>> items;
  std::deque<std::string> finishedOrder;  // ids of finished items, oldest first
  std::map<std::string, int> waitingFrom;  // offers not yet decided, by sender address
  int waitingTotal = 0;
  std::set<std::shared_ptr<TcpConn>> live;  // every open connection, for Close
  std::stop_source closing;

  void put(const std::shared_ptr<Tracked>& t) {
    std::lock_guard lock(mu);
    items[t->item.id] = t;
  }

  void finish(Tracked& t, std::string status, std::string message) {
    std::lock_guard lock(mu);
    finishLocked(t, std::move(status), std::move(message));
  }
  void finishLocked(Tracked& t, std::string status, std::string message) {
    t.item.status = std::move(status);
    t.item.error = std::move(message);
    if (t.counted || !isFinal(t.item.status)) return;
    t.counted = true;
    finishedOrder.push_back(t.item.id);
    while (finishedOrder.size() > opt.keptFinished) {
      items.erase(finishedOrder.front());
      finishedOrder.pop_front();
    }
  }

  void cancelLocked(Tracked& t) {
    t.stop.request_stop();
    if (t.conn) t.conn->shutdown();
    changed.notify_all();
  }

  // A place among the offers that wait, or false when the sender or everyone has used theirs.
  bool takeWaitingSlot(const std::string& host) {
    std::lock_guard lock(mu);
    int& mine = waitingFrom[host];
    if (mine >= opt.maxWaitingPerPeer || waitingTotal >= opt.maxWaiting) {
      if (mine == 0) waitingFrom.erase(host);
      return false;
    }
    ++mine;
    ++waitingTotal;
    return true;
  }
  void giveWaitingSlot(const std::string& host) {
    std::lock_guard lock(mu);
    auto it = waitingFrom.find(host);
    if (it == waitingFrom.end()) return;
    if (--it->second == 0) waitingFrom.erase(it);
    --waitingTotal;
  }

  // The listener is still the one in use (not replaced by Listen, nor the service closed).
  bool current(const std::shared_ptr<platform::TcpListener>& l) {
    std::lock_guard lock(mu);
    return !closed && ln == l;
  }
  // Waits `d` unless the listener is replaced or the service closes first; true when it is
  // still the one in use.
  bool pause(const std::shared_ptr<platform::TcpListener>& l, std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    waitUntil(changed, lock, closing.get_token(), Clock::now() + d, [&] { return closed || ln != l; });
    return !closed && ln == l;
  }

  bool track(const std::shared_ptr<TcpConn>& c) {
    std::lock_guard lock(mu);
    if (closed) return false;
    live.insert(c);
    return true;
  }
  void untrack(const std::shared_ptr<TcpConn>& c) {
    std::lock_guard lock(mu);
    live.erase(c);
  }

  enum class Decision { accept, reject, timeout, senderGone, cancelled };

  Result<std::unique_ptr<platform::TcpListener>> openListener(std::string_view at) const {
    return opt.openListener ? opt.openListener(at) : platform::TcpListener::listen(at);
  }
  void acceptLoop(std::shared_ptr<platform::TcpListener> listener, const std::string& at);
  std::shared_ptr<platform::TcpListener> reopen(const std::shared_ptr<platform::TcpListener>& old,
                                                const std::string& at, AcceptLog& log);
  bool admit(const std::shared_ptr<TcpConn>& conn);
  void receive(const std::shared_ptr<TcpConn>& conn, const std::string& host);
  void sendTask(const std::shared_ptr<Tracked>& t, Source& source);
  Decision awaitDecision(Tracked& t, TcpConn& conn);
  Status copyOut(Tracked& t, TcpConn& conn, Source& source);
};

Service::Service(std::string inbox, AllowedFn allowed, Options options)
    : s_(std::make_shared<State>(std::move(inbox), std::move(allowed), options)) {}

Service::~Service() { Close(); }

const std::string& Service::Inbox() const { return s_->inbox; }

std::string Service::ListenAddress() const {
  std::lock_guard lock(s_->mu);
  return s_->ln && !s_->lnBroken ? s_->listen : "";
}

void Service::SetAuto(bool on) {
  std::lock_guard lock(s_->mu);
  s_->autoReceive = on;
}

bool Service::Auto() const {
  std::lock_guard lock(s_->mu);
  return s_->autoReceive;
}

std::vector<Item> Service::Items() const {
  std::lock_guard lock(s_->mu);
  std::vector<Item> out;
  out.reserve(s_->items.size());
  for (const auto& [id, t] : s_->items) {
    out.push_back(t->item);
    out.back().done = t->done.load(std::memory_order_relaxed);
  }
  return out;
}

Status Service::Cancel(std::string_view id) {
  std::lock_guard lock(s_->mu);
  auto it = s_->items.find(id);
  if (it == s_->items.end()) return err("没有这次传输");
  // Both under one hold of the lock: a task that sees its connection fail then also sees
  // the item cancelled, and leaves the status alone.
  s_->cancelLocked(*it->second);
  s_->finishLocked(*it->second, "cancelled", "已取消");
  return {};
}

namespace {

Status decide(Service::State& s, std::string_view id, bool accept) {
  std::lock_guard lock(s.mu);
  auto it = s.items.find(id);
  // A cancelled offer is over for both sides: a late "accept" must not save it after all.
  if (it == s.items.end() || !it->second->receiving || it->second->item.status != "waiting") {
    return err("没有等待确认的文件");
  }
  if (it->second->decision.has_value()) return err("已经处理过了");
  it->second->decision = accept;
  s.changed.notify_all();
  return {};
}

}  // namespace

Status Service::Accept(std::string_view id) { return decide(*s_, id, true); }
Status Service::Reject(std::string_view id) { return decide(*s_, id, false); }

Status Service::Listen(std::string_view address) {
  const std::string ip(trimSpace(address));
  if (ip.empty() || !validIP(ip)) return err("还没有虚拟地址");
  const std::string at = joinHostPort(ip, s_->opt.port);
  std::shared_ptr<platform::TcpListener> old;
  {
    std::lock_guard lock(s_->mu);
    if (s_->listen == at && s_->ln) return {};
    old = std::move(s_->ln);
    s_->ln.reset();
    s_->lnBroken = false;
    s_->listen.clear();
    s_->changed.notify_all();
  }
  // Its accept loop wakes, ends and closes it.
  if (old) {
    old->shutdown();
    std::lock_guard lock(s_->mu);
    s_->retired.push_back(old);
  }
  old.reset();
  // Until a listener given up a moment ago is closed, its address cannot be bound again: going
  // back to it (A, then B that failed, then A) would fail for no reason the user could see.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);;) {
    {
      std::lock_guard lock(s_->mu);
      std::erase_if(s_->retired, [](const auto& w) { return w.expired(); });
      if (s_->retired.empty()) break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto opened = s_->openListener(at);
  if (!opened) return errWrap(opened.error(), "文件快传无法监听 " + at + "：");
  std::shared_ptr<platform::TcpListener> ln(std::move(*opened));
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return err("文件快传无法监听 " + at + "：service closed");
    s_->ln = ln;
    s_->listen = at;
  }
  auto state = s_;
  if (!s_->tasks.spawn([state, ln, at] { state->acceptLoop(ln, at); })) ln->shutdown();
  return {};
}

// Serves until Listen replaces the listener or the service closes. Running short of
// descriptors or buffers is waited out; a listener that fails otherwise is opened again, so one
// peer's flood never ends receiving for good.
void Service::State::acceptLoop(std::shared_ptr<platform::TcpListener> listener, const std::string& at) {
  AcceptLog log;
  auto wait = kAcceptPauseMin;
  while (listener) {
    auto c = listener->accept();
    if (c) {
      wait = kAcceptPauseMin;
      if (!admit(std::shared_ptr<TcpConn>(std::move(*c)))) break;
      continue;
    }
    if (!current(listener)) break;
    if (!platform::transientAcceptError(c.error())) {
      log.note("file drop: listener on " + at + " failed, opening it again: " + c.error().message());
      listener = reopen(listener, at, log);
      wait = kAcceptPauseMin;
      continue;
    }
    log.note("file drop: cannot take a connection on " + at + " now, trying again: " + c.error().message());
    if (!pause(listener, wait)) break;
    wait = std::min(wait * 2, kAcceptPauseMax);
  }
  if (listener) (void)listener->close();
}

// Opens the listener on `at` again in place of `old`; none once Listen has moved on or the
// service closes.
std::shared_ptr<platform::TcpListener> Service::State::reopen(const std::shared_ptr<platform::TcpListener>& old,
                                                              const std::string& at, AcceptLog& log) {
  (void)old->close();
  {
    std::lock_guard lock(mu);
    if (closed || ln != old) return nullptr;
    lnBroken = true;
  }
  auto wait = kAcceptPauseMin;
  for (;;) {
    if (!pause(old, wait)) return nullptr;
    auto opened = openListener(at);
    if (opened) {
      std::shared_ptr<platform::TcpListener> fresh(std::move(*opened));
      std::lock_guard lock(mu);
      if (closed || ln != old) return nullptr;
      ln = fresh;
      lnBroken = false;
      logLine("file drop: listening on " + at + " again");
      return fresh;
    }
    log.note("file drop: cannot listen on " + at + " yet: " + opened.error().message());
    wait = std::min(wait * 2, kAcceptPauseMax);
  }
}

// Starts the task for a new connection, or refuses the offer at once when its sender or
// everyone together already has as many waiting as allowed. False once the service closes.
bool Service::State::admit(const std::shared_ptr<TcpConn>& conn) {
  const std::string host = conn->remoteHost();
  if (!takeWaitingSlot(host)) {
    const std::uint8_t reject[1] = {kDecisionReject};
    conn->setWriteDeadline(Clock::now() + std::chrono::seconds(1));
    (void)conn->write(reject);
    (void)conn->close();
    return true;
  }
  if (!track(conn)) {
    giveWaitingSlot(host);
    return false;
  }
  if (!tasks.spawn([self = shared_from_this(), conn, host] { self->receive(conn, host); })) {
    untrack(conn);
    giveWaitingSlot(host);
    return false;
  }
  return true;
}

Service::State::Decision Service::State::awaitDecision(Tracked& t, TcpConn& conn) {
  const auto deadline = Clock::now() + opt.limits.decide;
  const auto stop = closing.get_token();
  std::unique_lock lock(mu);
  if (autoReceive) return Decision::accept;
  if (opt.offered) {
    const Item offer = t.item;
    lock.unlock();
    opt.offered(offer);
    lock.lock();
  }
  for (;;) {
    if (t.stop.stop_requested() || closing.stop_requested()) return Decision::cancelled;
    if (t.decision.has_value()) {
      const bool value = *t.decision;
      t.decision.reset();
      return value ? Decision::accept : Decision::reject;
    }
    if (Clock::now() >= deadline) return Decision::timeout;
    // A sender that has given up frees its place now rather than after the whole wait.
    lock.unlock();
    const bool gone = conn.peerClosed();
    lock.lock();
    if (gone && !t.decision.has_value()) return Decision::senderGone;
    waitUntil(changed, lock, stop, std::min(deadline, Clock::now() + kSenderWatch),
              [&] { return t.decision.has_value() || t.stop.stop_requested(); });
  }
}

void Service::State::receive(const std::shared_ptr<TcpConn>& conn, const std::string& host) {
  struct Release {
    State& s;
    const std::shared_ptr<TcpConn>& conn;
    const std::string& host;
    bool waiting = true;
    void leaveWaiting() {
      if (waiting) s.giveWaitingSlot(host);
      waiting = false;
    }
    ~Release() {
      leaveWaiting();
      s.untrack(conn);
      (void)conn->close();
    }
  } release{*this, conn, host};

  PeerInfo peer;
  if (allowed) {
    const auto peers = allowed();
    auto it = peers.find(host);
    if (it == peers.end()) return;
    peer = it->second;
  }

  const ReadFn readConn = [&](std::span<std::uint8_t> b) { return conn->read(b); };
  conn->setReadDeadline(Clock::now() + opt.limits.header);
  auto header = readHeader(readConn);
  if (!header) return;
  conn->setReadDeadline(platform::kNoDeadline);

  auto t = std::make_shared<Tracked>();
  t->item = Item{newID(), header->name, peer.name, host, "recv", 0, header->size, "waiting", "", peer.account, peer.own};
  t->receiving = true;
  put(t);

  const std::uint8_t reject[1] = {kDecisionReject};
  const std::uint8_t accept[1] = {kDecisionAccept};
  const auto decision = awaitDecision(*t, *conn);
  release.leaveWaiting();
  switch (decision) {
    case Decision::accept:
      break;
    case Decision::cancelled:
      // Cancel or Close marked the item; the sender hears a refusal.
      (void)conn->write(reject);
      if (closing.stop_requested()) finish(*t, "cancelled", "已取消");
      return;
    case Decision::senderGone:
      finish(*t, "error", "连接中断");
      return;
    case Decision::timeout:
      (void)conn->write(reject);
      finish(*t, "rejected", "90 秒内没有确认，已拒绝");
      return;
    case Decision::reject:
      (void)conn->write(reject);
      finish(*t, "rejected", "已拒绝");
      return;
  }

  // The folder and the partial file are made before the sender is told to go ahead, so a
  // receiver that cannot store the file refuses it instead of letting the bytes flow into
  // nothing while a small file would count as delivered on the sending side.
  if (!platform::makeDirs(inbox, kInboxMode)) {
    (void)conn->write(reject);
    finish(*t, "error", "无法创建接收目录");
    return;
  }
  const std::string stored = safeName(t->item.name);
  // Never into another transfer's partial file, nor over a file that happens to have the name.
  std::string partial = platform::joinPath(inbox, stored + ".partial");
  auto file = platform::File::createNew(partial, kFileMode);
  if (!file && platform::fileExistsError(file.error())) {
    partial = platform::joinPath(inbox, stored + "-" + t->item.id + ".partial");
    file = platform::File::createNew(partial, kFileMode);
  }
  if (!file) {
    (void)conn->write(reject);
    finish(*t, "error", "无法保存文件");
    return;
  }
  bool cancelled = false;
  {
    // A cancel between the decision and here is still a refusal, never a saved file.
    std::lock_guard lock(mu);
    cancelled = t->stop.stop_requested();
    if (!cancelled) {
      t->conn = conn;
      t->item.status = "active";
    }
  }
  if (cancelled || !conn->write(accept)) {
    if (cancelled) (void)conn->write(reject);
    (void)(*file)->close();
    (void)platform::removeFile(partial);
    std::lock_guard lock(mu);
    t->conn.reset();
    if (!cancelled && t->item.status != "cancelled") finishLocked(*t, "error", "连接中断");
    return;
  }

  bool netFailed = false;
  bool diskFailed = false;
  std::vector<std::uint8_t> buf(kCopyBuffer);
  std::int64_t left = t->item.total;
  std::size_t sinceWriteBack = 0;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size()));
    conn->setReadDeadline(Clock::now() + opt.limits.stall);
    auto n = conn->read({buf.data(), want});
    if (!n || *n == 0) {
      netFailed = true;
      break;
    }
    if (!(*file)->write({buf.data(), *n})) {
      diskFailed = true;
      break;
    }
    left -= static_cast<std::int64_t>(*n);
    t->done.fetch_add(static_cast<std::int64_t>(*n), std::memory_order_relaxed);
    sinceWriteBack += *n;
    if (sinceWriteBack >= kWriteBackEvery) {
      (*file)->writeBack();
      sinceWriteBack = 0;
    }
  }
  if (!netFailed && !diskFailed) diskFailed = !(*file)->sync();
  if (!(*file)->close()) diskFailed = true;
  {
    std::lock_guard lock(mu);
    t->conn.reset();
  }
  const std::uint8_t saved[1] = {kReceiptSaved};
  const std::uint8_t failed[1] = {kReceiptFailed};
  conn->setWriteDeadline(Clock::now() + opt.limits.stall);
  if (netFailed || diskFailed || t->done.load() != t->item.total) {
    (void)platform::removeFile(partial);
    // The sender may have handed over every byte already: it learns of the loss from the
    // receipt. The shutdown then stops one that still writes.
    if (diskFailed) (void)conn->write(failed);
    conn->shutdown();
    std::lock_guard lock(mu);
    if (t->item.status == "cancelled") return;
    finishLocked(*t, "error", diskFailed ? "保存文件失败" : "连接中断，文件没有收完");
    return;
  }
  // Another transfer may take a free name between the look and the rename; the rename never
  // replaces a file, so the loser looks again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto target = unique(platform::joinPath(inbox, stored));
    if (!target) break;
    auto moved = platform::renameNoReplace(partial, *target);
    if (moved) {
      (void)conn->write(saved);
      finish(*t, "done", "");
      return;
    }
    if (!platform::fileExistsError(moved.error())) break;
  }
  (void)platform::removeFile(partial);
  (void)conn->write(failed);
  finish(*t, "error", "保存文件失败");
}

Result<std::string> Service::Send(std::string_view peerIP, std::string_view peerName, std::string_view fileName,
                                  std::unique_ptr<Source> source, std::int64_t size) {
  if (!validIP(peerIP)) return err("对方地址不正确");
  std::string name = cleanName(fileName);
  if (name.empty()) return err("文件名不正确");
  if (size < 0 || size > kMaxFileSize) return err("文件大小不正确");
  PeerInfo peer{std::string(peerName), "", false};
  if (s_->allowed) {
    const auto peers = s_->allowed();
    if (auto it = peers.find(std::string(peerIP)); it != peers.end()) {
      peer.account = it->second.account;
      peer.own = it->second.own;
    }
  }
  auto t = std::make_shared<Tracked>();
  t->item = Item{newID(), std::move(name), std::move(peer.name), std::string(peerIP), "send", 0, size, "active", "",
                 std::move(peer.account), peer.own};
  s_->put(t);
  auto state = s_;
  std::shared_ptr<Source> src(std::move(source));
  if (!s_->tasks.spawn([state, t, src]() mutable {
        state->sendTask(t, *src);
        // The source is let go only now that nothing reads it any more.
        src.reset();
      })) {
    s_->finish(*t, "error", "连接中断：service closed");
  }
  return t->item.id;
}

// A file behind the source goes to the connection without passing through here: on a small
// machine the processor this spares is the tunnel's, which carries the bytes.
Status Service::State::copyOut(Tracked& t, TcpConn& conn, Source& source) {
  platform::File* file = source.file();
  std::vector<std::uint8_t> buf(file ? 0 : kCopyBuffer);
  std::int64_t left = t.item.total;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, kCopyBuffer));
    conn.setWriteDeadline(Clock::now() + opt.limits.stall);
    Result<std::size_t> n = file ? conn.sendFile(*file, want) : source.read({buf.data(), want});
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return err("unexpected EOF");
    if (!file) {
      if (auto w = conn.write({buf.data(), *n}); !w) return w;
    }
    left -= static_cast<std::int64_t>(*n);
    t.done.fetch_add(static_cast<std::int64_t>(*n), std::memory_order_relaxed);
  }
  return {};
}

void Service::State::sendTask(const std::shared_ptr<Tracked>& t, Source& source) {
  std::stop_token stop;
  {
    std::lock_guard lock(mu);
    stop = t->stop.get_token();
  }
  auto outcome = [&]() -> Status {
    auto dialed = TcpConn::dial(joinHostPort(t->item.peerIP, opt.port), opt.limits.connect, stop);
    if (!dialed) return errWrap(dialed.error(), "连不上对方 " + t->item.peerIP + "：");
    std::shared_ptr<TcpConn> conn(std::move(*dialed));
    {
      std::lock_guard lock(mu);
      if (closed) return err("连接中断：service closed");
      live.insert(conn);
      t->conn = conn;
      if (t->stop.stop_requested()) conn->shutdown();
    }
    struct Release {
      State& s;
      Tracked& t;
      const std::shared_ptr<TcpConn>& conn;
      ~Release() {
        {
          std::lock_guard lock(s.mu);
          t.conn.reset();
          s.live.erase(conn);
        }
        (void)conn->close();
      }
    } release{*this, *t, conn};

    const WriteFn writeConn = [&](std::span<const std::uint8_t> b) { return conn->write(b); };
    if (auto h = writeHeader(writeConn, t->item.name, t->item.total); !h) return errWrap(h.error(), "连接中断：");
    conn->setReadDeadline(Clock::now() + opt.limits.answer);
    std::uint8_t answer[1] = {};
    const ReadFn readConn = [&](std::span<std::uint8_t> b) { return conn->read(b); };
    if (auto r = readFull(readConn, answer); !r) return errWrap(r.error(), "对方没有回应：");
    conn->setReadDeadline(platform::kNoDeadline);
    if (answer[0] == kDecisionReject) return err("对方拒绝接收");
    if (answer[0] != kDecisionAccept) return err("对方回应无法识别");
    if (auto copied = copyOut(*t, *conn, source); !copied) return copied;
    // Every byte is handed over, not yet stored: the receiver says whether it kept the file.
    conn->setReadDeadline(Clock::now() + opt.limits.receipt);
    std::uint8_t receipt[1] = {};
    auto got = conn->read(receipt);
    if (!got) return errWrap(got.error(), "对方没有确认收到：");
    if (*got == 0) return {};  // a receiver of an older version closes without a receipt
    if (receipt[0] == kReceiptFailed) return err("对方保存文件失败");
    if (receipt[0] != kReceiptSaved) return err("对方回应无法识别");
    return {};
  }();

  std::lock_guard lock(mu);
  if (outcome) {
    finishLocked(*t, "done", "");
  } else if (t->stop.stop_requested()) {
    finishLocked(*t, "cancelled", "已取消");
  } else {
    finishLocked(*t, "error", outcome.error().message());
  }
}

void Service::Close() {
  std::shared_ptr<platform::TcpListener> ln;
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->closing.request_stop();
    ln = std::move(s_->ln);
    s_->ln.reset();
    s_->listen.clear();
    for (auto& [id, t] : s_->items) s_->cancelLocked(*t);
    for (auto& c : s_->live) c->shutdown();
    s_->changed.notify_all();
  }
  if (ln) ln->shutdown();
  s_->tasks.closeAndJoin();
}

}  // namespace korvane::xfer
