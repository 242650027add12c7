// A subscriber's mailbox for snapshots: it holds at most one, and a newer snapshot replaces an
// unread one, so the publisher never waits and a slow reader always finds the newest state.
// Thread-safe: one publisher side and any number of readers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

#include "app/snapshot.h"

namespace korvane::app {

class SnapshotQueue {
 public:
  // Puts `s` in the slot, replacing an unread snapshot; never waits for a reader. Snapshots carry
  // the publisher's sequence number: one older than the last offered is dropped, so two
  // publishers racing each other cannot leave a stale picture behind.
  void offer(std::uint64_t seq, Snapshot s);

  // Waits for a snapshot and takes it; nullopt once `stop` is requested.
  std::optional<Snapshot> next(std::stop_token stop);
  // Like next, but gives up with nullopt at `deadline` as well.
  std::optional<Snapshot> nextUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline);
  // Takes the waiting snapshot, if any, without waiting.
  std::optional<Snapshot> tryNext();

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  // Guarded by mu_:
  std::optional<Snapshot> slot_;
  std::uint64_t lastSeq_ = 0;
};

}  // namespace korvane::app
