// The connection controller: the one object that every user action reaches (panel, tray menu,
// heartbeat). It owns the signed-in device state, the connection phase, the peer and network
// lists and the mesh DNS responder, and pushes a snapshot of them to subscribers after each
// visible change.
//
// Thread-safe. Two locks: `action_` serialises the long actions (sign-in, connect, disconnect,
// network switch, heartbeat refresh, feature save, log-out) and is always taken before `mu_`,
// which guards the fields and is held only for short reads and writes, never across a network,
// file or tunnel call or while snapshots are delivered.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "client/state.h"
#include "app/public_mapping.h"
#include "app/relay_link.h"
#include "app/snapshot.h"
#include "app/snapshot_queue.h"
#include "app/tunnel.h"
#include "types/records.h"
#include "wg/config.h"
#include "wg/peer_routes.h"
#include "wg/plan.h"
#include "xfer/service.h"

namespace korvane::meshdns {
class Server;
}

namespace korvane::app {

// Replaces endpoint discovery: the endpoints to register for a listen port.
using DiscoverFunc = std::function<std::vector<std::string>(int listenPort)>;
// Replaces the lookup of the default control plane's IPv4 addresses (kept off an exit node).
using ControlIPsFunc = std::function<std::vector<std::string>()>;

inline constexpr Duration kDefaultHeartbeat = std::chrono::seconds(5);
// How often one sender's waiting offers are told to the desktop: a device that offers again and
// again (another account's, say) raises one notice in that time, not one per offer.
inline constexpr Duration kOfferNoticeGap = std::chrono::seconds(10);
// The least time between a refresh and an early heartbeat asked for after it.
inline constexpr Duration kEarlyHeartbeatGap = std::chrono::seconds(1);

// A subscription to snapshots: the mailbox and the function that ends the subscription (safe to
// call more than once, and after the App is gone).
struct Subscription {
  std::shared_ptr<SnapshotQueue> queue;
  std::function<void()> cancel;
};

// Feature refusals are shown to the user exactly as worded; they carry this code.
inline constexpr int kFeatureErrorCode = 4201;
Error errFeature(std::string message);
bool isFeatureError(const Error& e);

// Whether the system's resolver asks the mesh responder for names under ".tsaly".
struct SystemDNS {
  enum class State {
    kNone,        // nothing set: the feature is off, no responder runs, or the tunnel is down
    kSet,         // the system resolver sends the suffix to the responder
    kNoResolver,  // this system has no resolver that takes a server per suffix
    kFailed,      // setting it failed; `detail` says why, and the responder runs as before
  };
  State state = State::kNone;
  std::string detail;
  bool operator==(const SystemDNS&) const = default;
};

class App : public std::enable_shared_from_this<App> {
 public:
  // Never fails: a missing, unreadable or incomplete state file leaves the client signed out.
  // An empty `dir` means the default data folder, no `tunnel` the system tunnel, durations of
  // zero or below their defaults (90 s online window, 5 s heartbeat). `controlIPs` is for tests
  // that must not ask the system resolver; absent, the default control plane's name is looked up.
  static std::shared_ptr<App> New(std::string dir, std::shared_ptr<Tunnel> tunnel, DiscoverFunc discover,
                                  Clock now, Duration onlineFor, Duration heartbeat, bool mock,
                                  ControlIPsFunc controlIPs = {});

  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  app::Snapshot Snapshot() const;
  // Snapshots arrive after each visible change; nothing is sent at subscription time (call
  // Snapshot() first for the current state).
  Subscription Subscribe();

  // ---- tunnel lifecycle and heartbeat ----

  // The heartbeat loop: a refresh now and then every `heartbeat`, until `stop` is requested,
  // and one soon (at most one a kEarlyHeartbeatGap) when the relay link's address comes or
  // changes, so that peers learn of it without waiting for the tick. A refresh that is running
  // when the stop comes is finished first.
  void Run(std::stop_token stop);
  // Registers, writes the configuration and brings the tunnel up (waits for a running action).
  Status Connect();
  // Tears the tunnel down (waits for a running action).
  Status Disconnect();
  // One heartbeat step; does nothing when another action runs (never waits for one).
  Status Refresh();

  // ---- sign-in, networks and invites ----

  // Validates the input, joins (or signs up), then connects. Returns the join's own error
  // (the snapshot holds the user's wording) or the connect's.
  Status signIn(const std::string& name, const std::string& username, const std::string& password,
                const std::string& controlURL, const std::string& inviteCode, bool createAccount);
  Status AcceptInvite(const std::string& code);
  Status UsePersonal();
  // Makes an invite code for the current network; it lands in the snapshot's invite_code.
  Status CreateInvite();
  // Disconnects, stops the name responder and forgets the device (the state file is deleted).
  Status Logout();

  // ---- features ----

  // Stores the feature choices, updates the name responder and reconnects. Refusals are
  // feature errors, shown as they are.
  Status SetFeatures(bool magicDNS, bool provideExit, const std::string& useExit,
                     const std::vector<std::string>& advertise);
  // Starts, refills or stops the mesh DNS responder to match the installed state, and tells the
  // system's resolver about it while the tunnel runs.
  void syncDNS();
  // The program is ending: the system's resolver is told to forget the responder (the tunnel
  // itself ends with the process). Nothing is set on the system after this.
  void Quit();
  // What the system's resolver was last told.
  SystemDNS SystemDNSState() const;
  // Allows (or stops allowing) the routes advertised by another account's device `peerID`:
  // saves the choice and, while connected, re-applies the tunnel. Refusals are feature errors.
  Status SetRouteConsent(const std::string& peerID, bool allow);
  // What becomes of each peer's advertised routes, and why.
  std::vector<wg::PeerRouteNotes> RouteNotes() const;

  // ---- reading for the panel ----
  const std::string& dir() const { return dir_; }
  std::shared_ptr<const client::LocalState> State() const;
  std::vector<types::Peer> Peers() const;
  // The same list without a copy: an installed list is never changed, only replaced.
  std::shared_ptr<const std::vector<types::Peer>> SharedPeers() const;
  // The DNS responder's address ("127.0.0.1:53"), or "" when none runs.
  std::string DNSAddr() const;

  // Everything the panel's status document is made of, read at one moment. An installed peer
  // list or device state is never edited, so the same pointers mean the same contents: a reader
  // that keeps what it made from them can tell whether anything changed without comparing lists.
  struct StatusInputs {
    app::Snapshot head;  // the snapshot without its peer rows
    std::shared_ptr<const std::vector<types::Peer>> peers;  // never null
    std::shared_ptr<const client::LocalState> state;         // none when signed out
    Time now;            // what the rows are judged at: buildPeerViews(*peers, now, onlineFor)
    Duration onlineFor;
    std::vector<std::string> controlIPs;     // with state and peers, what RouteNotes explains
    std::vector<std::string> localNetworks;
    std::string dnsAddr;
    SystemDNS systemDns;
    // The relay, for telling a relayed path from a direct one: its server ("ip:port"), the
    // host its URL names, and the peer addresses this device answers through its channels.
    std::string relayServer;
    std::string relayHost;
    std::vector<std::string> relayedPeers;
  };
  StatusInputs statusInputs() const;

  // ---- file drop ----

  // The file drop service, made on first use with the receive folder "inbox" in the data
  // folder; it admits the current peers that have a virtual address. Kept until the App goes.
  std::shared_ptr<xfer::Service> Files();
  // The service when it has been made, else none.
  std::shared_ptr<xfer::Service> madeFiles() const;
  // Automatic receiving; false while the service has not been made.
  bool fileAuto() const;
  // Called with each incoming offer that waits for the user's answer, on the offer's task, so
  // that the desktop can tell a user who is not looking at the panel. May be set at any time.
  using FileOfferNotice = std::function<void(const xfer::Item&)>;
  void SetFileOfferNotice(FileOfferNotice notice);

 private:
  // Whether an offer from `sender` is told now (and if so, the time is taken). Under mu_.
  bool offerNoticeDueLocked(const std::string& sender) const;

  struct PrivateTag {};

 public:
  App(PrivateTag, std::string dir, std::shared_ptr<Tunnel> tunnel, DiscoverFunc discover, Clock now,
      Duration onlineFor, Duration heartbeat, bool mock, ControlIPsFunc controlIPs);

 private:
  friend class AppTestPeer;  // lets tests drive the internal steps directly

  void publish();
  app::Snapshot snapshotLocked(bool withRows = true) const;
  // Records a user-facing failure (shown as `error`, busy cleared), publishes, and returns the
  // same text as an error.
  Error fail(const std::string& message);
  Time clock() const;

  // The caller holds action_.
  Status connectLocked();
  Status disconnectLocked();
  Status refreshLocked();
  Status joinLocked(const std::string& name, const std::string& username, const std::string& password,
                    const std::string& controlURL, const std::string& inviteCode, bool createAccount);
  Status switchNetwork(const types::RegisterRequest& request);
  Status finishRefresh(client::LocalState state, std::vector<types::Peer> peers, const std::string& phase,
                       bool haveApplied, const std::string& appliedKey, const std::string& message);
  std::vector<std::string> endpointsFor(const client::LocalState& state) const;
  // The public mapping of `listenPort` from the relay's STUN server, or "" (mock tunnels ask nothing).
  std::string probeMapping(const std::string& relayURL, int listenPort) const;
  // Discovery for a connect: the mapping first, then what `discover_` or the system finds.
  DiscoverFunc connectDiscover(const client::LocalState& state) const;
  std::string savedToken() const;
  std::string savedUser() const;
  // The control plane's addresses and this computer's networks that peers' routes must keep
  // off, looked up now and remembered for RouteNotes.
  struct RouteInputs {
    std::vector<std::string> controlIPs;
    std::vector<std::string> localNetworks;
  };
  RouteInputs routeInputs(const client::LocalState& state);
  wg::InterfaceConfig interfaceConfig(const client::LocalState& state, const std::vector<types::Peer>& peers);
  // Builds, writes and applies the configuration for `state` and `peers`, showing the busy
  // text meanwhile (the caller holds action_ and clears busy afterwards).
  Status reapplyLocked(const client::LocalState& state, const std::vector<types::Peer>& peers);
  // SetFeatures' answer when the control plane refused the new settings: the old ones are
  // saved and installed again, and reconnected when they were connected.
  Error restoreFeatures(std::shared_ptr<const client::LocalState> old, bool wasConnected, const Error& refusal);
  // The responder part of syncDNS, for callers that connect right after.
  void syncResponder();
  // Brings the system resolver's split DNS in line: the responder's address while mesh DNS is
  // on, a responder runs and the tunnel is connected; nothing otherwise. The first call sweeps
  // what an earlier run left. `tunnelCameUp` sets it again even when it looks unchanged: a new
  // link has none of the old one's settings, and an earlier failure gets another try.
  void syncSplitDNS(bool tunnelCameUp = false);
  // Points the file drop's listener at the installed virtual address, when there is one.
  // Never fails: a listener that cannot open now is tried again on the next call.
  void bindFiles();
  // Virtual address -> name and account of every current peer that has an address, and whether
  // the account is the signed-in user's.
  std::map<std::string, xfer::PeerInfo> filePeers() const;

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
  const ControlIPsFunc controlIPs_;
  // A heartbeat wanted before the next tick: something peers must learn of came up (a relayed
  // address). Thread-safe; shared with the relay link, which may outlive a call into it.
  struct HeartbeatSoon {
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false;  // guarded by mu
    void ask() {
      {
        std::lock_guard lock(mu);
        pending = true;
      }
      cv.notify_all();
    }
  };
  const std::shared_ptr<HeartbeatSoon> soon_ = std::make_shared<HeartbeatSoon>();
  // This device's public UDP mapping, asked of the relay's STUN server.
  const std::shared_ptr<PublicMapping> mapping_;
  // This device's allocation on the relay, for peers that cannot reach it directly.
  const std::shared_ptr<RelayLink> relay_;
  // Points the relay link at the state's relay and the peers' addresses (none: let it go).
  void syncRelay(const client::LocalState* state, const std::vector<types::Peer>& peers);
  mutable std::mutex mappedMu_;
  mutable std::string lastMapped_;  // guarded by mappedMu_: the mapping the last probe learned

  mutable std::mutex mu_;
  // Serialises the long actions: the user's wait for it, a heartbeat only tries it, and the
  // try fails while an action waits. A plain mutex is not fair, so heartbeats that follow one
  // another closely could otherwise keep a sign-out waiting without end.
  class ActionMutex {
   public:
    void lock() {
      waiting_.fetch_add(1);
      mu_.lock();
      waiting_.fetch_sub(1);
    }
    void unlock() { mu_.unlock(); }
    bool try_lock() { return waiting_.load() == 0 && mu_.try_lock(); }

   private:
    std::mutex mu_;
    std::atomic<int> waiting_{0};
  };
  // Lock order: action_ before mu_; never taken while holding mu_.
  ActionMutex action_;

  static std::shared_ptr<const std::vector<types::Peer>> peerList(std::vector<types::Peer> peers) {
    return std::make_shared<const std::vector<types::Peer>>(std::move(peers));
  }

  // Guarded by mu_. An installed state is never edited in place: changes install a new copy.
  std::shared_ptr<const client::LocalState> state_;  // none when signed out
  std::string phase_ = kPhaseSetup;
  bool busy_ = false;
  std::string busyText_;
  // Like state_, an installed list is never edited in place; never null.
  std::shared_ptr<const std::vector<types::Peer>> peers_ = peerList({});
  bool haveApplied_ = false;
  std::string appliedKey_;
  std::string actionError_;
  std::string syncError_;
  std::string inviteCode_;
  std::vector<types::NetworkInfo> networks_;
  std::shared_ptr<meshdns::Server> dns_;
  std::shared_ptr<xfer::Service> files_;  // made on first use
  RouteInputs routeInputs_;
  wg::LocalNetworksFunc localNetworks_;  // tests replace the system's list
  xfer::Options filesOptions_;            // tests shorten limits and move the port
  FileOfferNotice offerNotice_;
  mutable std::map<std::string, Time> offerNoticed_;  // when each sender's offer was last told
  std::vector<std::shared_ptr<SnapshotQueue>> subs_;
  std::uint64_t publishSeq_ = 0;
  SystemDNS systemDns_;  // guarded by mu_: what syncSplitDNS last made of the system resolver

  // Serialises the changes to the system resolver and is held across their commands. Lock
  // order: action_ before splitMu_ before mu_.
  std::mutex splitMu_;
  // Guarded by splitMu_:
  bool splitSwept_ = false;
  bool splitQuit_ = false;
  std::string splitServer_;  // the responder address the system was told about, "" for none
};

// The device name to propose: the host name without a ".local" ending, or "这台电脑".
std::string suggestedName();
std::string suggestedName(const Result<std::string>& hostName);

// What the tunnel configuration depends on in a peer list: each peer's ID, key, address,
// endpoint set, advertised routes and exit offer, independent of the order of peers, endpoints
// and routes.
std::string peerConfigKey(const std::vector<types::Peer>& peers);
// peerConfigKey with the device's own choices that change the tunnel (the devices whose routes
// the user allowed).
std::string tunnelConfigKey(const client::LocalState& state, const std::vector<types::Peer>& peers);

// The tunnel configuration for a state and a peer list, with the exit-node, subnet, bypass and
// NAT extras filled in.
wg::InterfaceConfig interfaceConfig(const client::LocalState& state, const std::vector<types::Peer>& peers,
                                    const std::string& dir, const ControlIPsFunc& controlIPs = {},
                                    const wg::LocalNetworksFunc& localNetworks = {});

}  // namespace korvane::app
