/*
 * Passes snapshots from offer to readers through a single slot guarded by mu_; taking one empties
 * the slot, so each goes to one reader although offer wakes them all.
 */
#include "app/snapshot_queue.h"

#include <utility>

#include "base/stop_wait.h"

namespace korvane::app {

void SnapshotQueue::offer(std::uint64_t seq, Snapshot s) {
  {
    std::lock_guard lock(mu_);
    if (seq != 0 && seq <= lastSeq_) return;
    lastSeq_ = seq;
    slot_ = std::move(s);
  }
  ready_.notify_all();
}

std::optional<Snapshot> SnapshotQueue::next(std::stop_token stop) {
  return nextUntil(std::move(stop), std::chrono::steady_clock::time_point::max());
}

std::optional<Snapshot> SnapshotQueue::nextUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!waitUntil(ready_, lock, stop, deadline, [&] { return slot_.has_value(); })) return std::nullopt;
  std::optional<Snapshot> out = std::move(slot_);
  // Moving from an optional leaves it engaged; without the reset the next reader would get a
  // moved-from snapshot at once.
  slot_.reset();
  return out;
}

std::optional<Snapshot> SnapshotQueue::tryNext() {
  std::lock_guard lock(mu_);
  std::optional<Snapshot> out = std::move(slot_);
  slot_.reset();
  return out;
}

}  // namespace korvane::app
