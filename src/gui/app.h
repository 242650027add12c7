// The connection controller: the one object that every user action reaches (panel, tray menu,
// heartbeat). It owns the signed-in device state, the connection phase, the peer and network
// lists, and pushes a snapshot of them to subscribers after each visible change.
//
// Thread-safe. Two locks: `action_` serialises the long actions (sign-in, connect, disconnect,
// network switch, heartbeat refresh, feature save, log-out) and is always taken before `mu_`,
// which guards the fields and is held only for short reads and writes, never across a network,
// file or tunnel call or while snapshots are delivered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "client/state.h"
#include "gui/snapshot.h"
#include "gui/snapshot_queue.h"
#include "gui/tunnel.h"
#include "types/records.h"

namespace korvane::gui {

// Replaces endpoint discovery: the endpoints to register for a listen port.
using DiscoverFunc = std::function<std::vector<std::string>(int listenPort)>;

inline constexpr Duration kDefaultHeartbeat = std::chrono::seconds(5);

// A subscription to snapshots: the mailbox and the function that ends the subscription (safe to
// call more than once, and after the App is gone).
struct Subscription {
  std::shared_ptr<SnapshotQueue> queue;
  std::function<void()> cancel;
};

class App : public std::enable_shared_from_this<App> {
 public:
  // Never fails: a missing, unreadable or incomplete state file leaves the client signed out.
  // An empty `dir` means the default data folder, no `tunnel` the system tunnel, durations of
  // zero or below their defaults (90 s online window, 5 s heartbeat).
  static std::shared_ptr<App> New(std::string dir, std::shared_ptr<Tunnel> tunnel, DiscoverFunc discover,
                                  Clock now, Duration onlineFor, Duration heartbeat, bool mock);

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  gui::Snapshot Snapshot() const;
  // Snapshots arrive after each visible change; nothing is sent at subscription time (call
  // Snapshot() first for the current state).
  Subscription Subscribe();

  const std::string& dir() const { return dir_; }

 private:
  struct PrivateTag {};

 public:
  App(PrivateTag, std::string dir, std::shared_ptr<Tunnel> tunnel, DiscoverFunc discover, Clock now,
      Duration onlineFor, Duration heartbeat, bool mock);

 private:
  friend class AppTestPeer;  // lets tests drive the internal steps directly

  void publish();
  gui::Snapshot snapshotLocked() const;
  // Records a user-facing failure (shown as `error`, busy cleared), publishes, and returns the
  // same text as an error.
  Error fail(const std::string& message);
  Time clock() const;

  const std::string dir_;
  const std::shared_ptr<Tunnel> tunnel_;
  const DiscoverFunc discover_;
  const Clock now_;
  const Duration onlineFor_;
  const Duration heartbeat_;
  const bool mock_;
  const std::string suggested_;
  const std::string platform_;
  const bool wgInstalled_;

  mutable std::mutex mu_;
  // Serialises the long actions. Lock order: action_ before mu_; never taken while holding mu_.
  std::mutex action_;

  // Guarded by mu_. An installed state is never edited in place: changes install a new copy.
  std::shared_ptr<const client::LocalState> state_;  // none when signed out
  std::string phase_ = kPhaseSetup;
  bool busy_ = false;
  std::string busyText_;
  std::vector<types::Peer> peers_;
  bool haveApplied_ = false;
  std::string appliedKey_;
  std::string actionError_;
  std::string syncError_;
  std::string inviteCode_;
  std::vector<types::NetworkInfo> networks_;
  std::vector<std::shared_ptr<SnapshotQueue>> subs_;
  std::uint64_t publishSeq_ = 0;
};

// The device name to propose: the host name without a ".local" ending, or "这台电脑".
std::string suggestedName();
std::string suggestedName(const Result<std::string>& hostName);

}  // namespace korvane::gui
