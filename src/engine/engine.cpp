// The device: the engine's threads, bringing the binding up and down, and closing.
#include "engine/engine.h"

#include <cerrno>

#include "base/log.h"
#include "engine/device.h"

namespace korvane::engine {

// Returns null while the device is down. The copy keeps the binding alive for the caller, but
// stopReceiversLocked waits for such copies to go, so hold it only briefly.
std::shared_ptr<Bind> Engine::Impl::currentBind() {
  std::lock_guard l(bindMu);
  return bind;
}

void Engine::Impl::startReceiversLocked(std::shared_ptr<Bind> b) {
  {
    std::lock_guard l(bindMu);
    bind = b;
  }
  for (std::size_t i = 0; i < b->socketCount(); ++i) {
    // One per socket, owned by the receivers that share it.
    auto order = std::make_shared<BatchOrder>();
    for (std::size_t w = 0; w < b->receiversPerSocket(); ++w)
      receivers.emplace_back([this, b, i, order] { receiveLoop(b, i, order); });
  }
}

void Engine::Impl::stopReceiversLocked() {
  std::shared_ptr<Bind> b;
  {
    std::lock_guard l(bindMu);
    b = std::move(bind);
    bind.reset();
  }
  // Closing must come before the join: the receiver lambdas take no stop token, so the stop
  // request alone would not end them.
  if (b) b->close();
  receivers.clear();  // joins
  // A sender may still hold the binding for a moment; the port must be free once this
  // returns, so that up() or a new listen port can take it at once.
  while (b && b.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Status Engine::Impl::upLocked() {
  if (closed) return err("engine closed", EIO);
  if (isUp.load()) return {};
  auto b = options.bind(listenPort);
  if (!b) return std::unexpected(b.error());
  std::shared_ptr<Bind> shared(std::move(*b));
  if (fwmark) {
    if (auto s = shared->setMark(fwmark); !s) options.log(s.error().message());
  }
  Outbox out;
  listenPort = shared->port();
  isUp.store(true);
  Time t = now();
  for (auto& [k, p] : peers) {
    std::lock_guard pl(p->mu);
    if (p->keepaliveInterval) sendKeepaliveLocked(*p, t, out);
  }
  startReceiversLocked(shared);
  flush(out);
  return {};
}

void Engine::Impl::downLocked() {
  if (!isUp.load()) return;
  isUp.store(false);
  stopReceiversLocked();
  for (auto& [k, p] : peers) {
    std::lock_guard pl(p->mu);
    resetPeerLocked(*p);
  }
}

void Engine::Impl::closeAll() {
  std::lock_guard l(lifecycleMu);
  if (closed) return;
  downLocked();
  closed = true;
  tunClosing.store(true);
  tun->close();
  tunThreads.clear();  // joins
  timerThread.request_stop();
  {
    std::lock_guard tl(timerMu);
    timerCv.notify_all();
  }
  if (timerThread.joinable()) timerThread.join();
  handshakeThread.request_stop();
  {
    std::lock_guard hl(handshakeMu);
    handshakeCv.notify_all();
  }
  if (handshakeThread.joinable()) handshakeThread.join();
  // Every thread that reads the configuration has stopped; this costs a pass over the
  // peers, not a search of the table for each.
  std::map<Key, std::shared_ptr<Peer>> gone;
  {
    std::unique_lock cfg(configMu);
    gone.swap(peers);
  }
  for (auto& [k, p] : gone) {
    std::lock_guard pl(p->mu);
    p->removed = true;
  }
  allowed.clear();
  identity = std::make_shared<const Identity>();
  publishViewLocked();
  retiredViews.clear();
}

void BatchOrder::waitTurn(std::uint64_t ticket) {
  // The other worker is usually a few microseconds from done: a short spin is cheaper than
  // sleeping and being woken.
  for (int i = 0; i < 64; ++i) {
    if (turn_.load(std::memory_order_acquire) == ticket) return;
    std::this_thread::yield();
  }
  std::unique_lock l(turnMu_);
  turnCv_.wait(l, [&] { return turn_.load(std::memory_order_acquire) == ticket; });
}

void BatchOrder::pass() {
  {
    std::lock_guard l(turnMu_);
    turn_.fetch_add(1, std::memory_order_release);
  }
  turnCv_.notify_all();
}

Logger errorLogger(std::string prefix) {
  return [prefix = std::move(prefix)](std::string_view message) {
    logLine(prefix + std::string(message));
  };
}

std::unique_ptr<Engine> Engine::create(std::shared_ptr<TunDevice> tun, EngineOptions options) {
  auto impl = std::make_unique<Impl>(std::move(tun), std::move(options));
  Impl* raw = impl.get();
  for (std::size_t w = 0, n = dataPathWorkers(); w < n; ++w) raw->tunThreads.emplace_back([raw] { raw->tunLoop(); });
  raw->timerThread = std::jthread([raw](std::stop_token st) { raw->timerLoop(st); });
  raw->handshakeThread = std::jthread([raw](std::stop_token st) { raw->handshakeLoop(st); });
  return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::~Engine() { close(); }

Status Engine::up() {
  std::lock_guard l(impl_->lifecycleMu);
  return impl_->upLocked();
}

Status Engine::down() {
  std::lock_guard l(impl_->lifecycleMu);
  impl_->downLocked();
  return {};
}

Status Engine::set(std::string_view text) {
  // Parsed before any lock is taken, so malformed text changes nothing.
  auto change = parseSet(text);
  if (!change) return std::unexpected(change.error());
  return apply(*change);
}

Status Engine::apply(const ConfigChange& change) {
  std::lock_guard l(impl_->lifecycleMu);
  return impl_->setLocked(change);
}

Result<std::string> Engine::get() {
  std::lock_guard l(impl_->lifecycleMu);
  if (impl_->closed) return err("engine closed", EIO);
  return impl_->getTextLocked();
}

void Engine::close() { impl_->closeAll(); }

void Engine::runTimers() { impl_->runTimersNow(); }

std::uint64_t Engine::droppedTooLarge() const { return impl_->droppedTooLarge.load(); }

void Engine::forceUnderLoad(bool on) { impl_->forcedLoad.store(on); }

void Engine::receiveDatagram(std::span<std::uint8_t> datagram, const Endpoint& source) {
  ReceivedDatagram d{datagram, datagram.size(), source};
  std::vector<std::span<const std::uint8_t>> toTun;
  Outbox out;
  // Passing false handles a handshake message on the calling thread, so its effects are in place
  // when this returns.
  impl_->handleDatagrams(std::span(&d, 1), toTun, out, false);
}

}  // namespace korvane::engine
