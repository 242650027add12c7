// Protocol timers: when to retransmit a handshake, send a keepalive, start a new handshake
// or forget keys, and the thread that runs them.
#include "engine/device.h"

#include <random>

#include "base/stop_wait.h"

namespace korvane::engine {

Time steadyNow() {
  return Time(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()));
}

// A random delay of 0 to 333 ms, from a generator seeded once per thread.
Duration jitter() {
  thread_local std::minstd_rand rng([] {
    std::uint32_t seed;
    randomBytes({reinterpret_cast<std::uint8_t*>(&seed), sizeof seed});
    return seed;
  }());
  return std::chrono::milliseconds(rng() % 334);
}

void Engine::Impl::arm(Time& field, Time when) {
  field = when;
  auto ns = when.time_since_epoch().count();
  // Wakes the timer thread only for an earlier deadline: if it is due to wake at 10 s, arming 12 s
  // changes nothing, while 7 s notifies it.
  if (ns < nextWake.load()) {
    nextWake.store(ns);
    std::lock_guard l(timerMu);
    ++timerGeneration;
    timerCv.notify_all();
  }
}

void Engine::Impl::timersDataSent(Peer& p, Time t) {
  // Set only when unarmed, so the wait counts from the first unanswered packet and steady sending
  // cannot keep pushing it back.
  if (isZero(p.newHandshakeAt)) arm(p.newHandshakeAt, t + kKeepaliveTimeout + kRekeyTimeout + jitter());
}

void Engine::Impl::timersDataReceived(Peer& p, Time t) {
  if (isZero(p.sendKeepaliveAt))
    arm(p.sendKeepaliveAt, t + kKeepaliveTimeout);
  else
    p.needAnotherKeepalive = true;
}

void Engine::Impl::timersTraversal(Peer& p, Time t) {
  // Re-armed by traffic in both directions, so a persistent keepalive goes out only after a full
  // quiet interval.
  if (p.keepaliveInterval) arm(p.persistentKeepaliveAt, t + std::chrono::seconds(p.keepaliveInterval));
}

void Engine::Impl::timersHandshakeComplete(Peer& p) {
  p.retransmitAt = kZeroTime;
  p.handshakeAttempts = 0;
  p.sentLastMinuteHandshake = false;
  p.lastHandshake = wallNow();
}

void Engine::Impl::runTimersNow() {
  Time t = now();
  Outbox out;
  std::int64_t earliest = INT64_MAX;
  {
    std::shared_lock cfg(configMu);
    // Reset before the scan, so deadlines armed meanwhile are recorded afresh and merged with
    // `earliest` below.
    nextWake.store(INT64_MAX);
    for (auto& [key, sp] : peers) {
      Peer& p = *sp;
      std::lock_guard pl(p.mu);
      // Clears the deadline before its action runs, so it fires once and the action may arm it
      // again.
      auto due = [&](Time& at) {
        if (isZero(at) || t < at) return false;
        at = kZeroTime;
        return true;
      };
      if (due(p.retransmitAt)) {
        if (p.handshakeAttempts > kMaxHandshakeAttempts) {
          // The peer did not answer within the attempt time: give up until new traffic.
          p.sendKeepaliveAt = kZeroTime;
          p.staged.clear();
          if (isZero(p.zeroKeysAt)) arm(p.zeroKeysAt, t + 3 * kRejectAfterTime);
        } else {
          ++p.handshakeAttempts;
          sendInitiationLocked(p, true, t, out);
        }
      }
      if (due(p.sendKeepaliveAt)) {
        sendKeepaliveLocked(p, t, out);
        if (p.needAnotherKeepalive) {
          p.needAnotherKeepalive = false;
          arm(p.sendKeepaliveAt, t + kKeepaliveTimeout);
        }
      }
      if (due(p.newHandshakeAt)) sendInitiationLocked(p, false, t, out);
      if (due(p.zeroKeysAt)) zeroKeysLocked(p);
      if (due(p.openingAt)) sendOpeningLocked(p, t, out);
      if (due(p.probeAt)) probeDirectLocked(p, t, out);
      if (due(p.persistentKeepaliveAt) && p.keepaliveInterval) sendKeepaliveLocked(p, t, out);
      // Read after the actions above, to include whatever they armed again.
      for (Time at : {p.retransmitAt, p.sendKeepaliveAt, p.newHandshakeAt, p.zeroKeysAt,
                      p.persistentKeepaliveAt, p.openingAt, p.probeAt})
        if (!isZero(at)) earliest = std::min<std::int64_t>(earliest, at.time_since_epoch().count());
    }
    std::int64_t cur = nextWake.load();
    // Only ever lowers nextWake: another thread may have armed something sooner, and a plain store
    // would lose it.
    while (earliest < cur && !nextWake.compare_exchange_weak(cur, earliest)) {
    }
  }
  // Sending waits until the configuration and peer locks are released.
  flush(out);
}

void Engine::Impl::timerLoop(std::stop_token stop) {
  for (;;) {
    std::uint64_t gen;
    {
      std::lock_guard l(timerMu);
      // Read before the scan: if arm() raises it before the wait begins, `ready` is already true
      // and the wakeup is not lost.
      gen = timerGeneration;
    }
    runTimersNow();
    std::unique_lock l(timerMu);
    if (stop.stop_requested()) return;
    std::int64_t wake = nextWake.load();
    auto ready = [&] { return stop.stop_requested() || timerGeneration != gen; };
    if (wake == INT64_MAX) {
      waitUntil(timerCv, l, stop, ready);
    } else {
      Duration d = Time(Duration(wake)) - now();
      // The wait is kept between 1 ms and one hour. A deadline three hours away just causes hourly
      // scans that find nothing due.
      if (d < std::chrono::milliseconds(1)) d = std::chrono::milliseconds(1);
      if (d > std::chrono::hours(1)) d = std::chrono::hours(1);
      waitUntil(timerCv, l, stop, std::chrono::steady_clock::now() + d, ready);
    }
    if (stop.stop_requested()) return;
  }
}

}  // namespace korvane::engine
