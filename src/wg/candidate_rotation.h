// Moving a peer that has no live session on through its registered endpoints: WireGuard keeps
// one endpoint per peer and only learns another from a peer that reached it, so a peer whose
// first registered endpoint goes nowhere would never be tried anywhere else. From successive
// readings of the engine, each candidate in the peer's order gets one handshake attempt window,
// then the next, and round again. A peer with a live session is never moved (its endpoint is
// WireGuard's to roam), nor one with a single candidate. Pure: readings and times go in, moves
// come out. Not thread-safe (the driver calls it under its engine lock).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "base/time.h"
#include "wg/uapi.h"

namespace korvane::wg {

// How long a candidate is tried before the next: under one watch period (5 s, WireGuard's
// REKEY_TIMEOUT, after which the engine sends its next initiation anyway), so that a watch that
// comes a little early does not give a candidate two.
inline constexpr std::chrono::seconds kCandidateWindow{4};

struct CandidateMove {
  std::string keyHex;
  std::string endpoint;
  std::size_t index = 0;  // among the peer's candidates, from 0
  std::size_t count = 0;  // how many it has
  // The first move to this candidate since the peer lost its session or changed its list: the
  // log tells each candidate once, not every round.
  bool tell = false;
  bool operator==(const CandidateMove&) const = default;
};

class CandidateRotation {
 public:
  // `held` is what the engine was given (heldPeers), `live` what it holds now by hex key;
  // `wallNow` is the wall time its handshake times are read against, `now` monotonic. The moves
  // returned are taken as made: when the engine refuses them, call clear().
  std::vector<CandidateMove> next(const std::vector<PeerSetting>& held, const std::map<std::string, LivePeer>& live,
                                  Time wallNow, Time now, Duration window = kCandidateWindow);
  // Forgets every peer's place (a new engine, or one whose endpoints are no longer known); each
  // starts again from where the engine holds it.
  void clear() { trials_.clear(); }

 private:
  struct Trial {
    std::vector<std::string> candidates;
    std::vector<bool> told;
    bool placed = false;
    std::size_t at = 0;  // the candidate the engine holds; npos for an endpoint not among them
    Time since;           // when it got there
    std::uint64_t sent = 0;  // the engine's bytes sent to the peer then
    // An initiation went to it since: without a session everything the engine sends a peer is
    // a handshake initiation.
    bool tried = false;
  };
  std::map<std::string, Trial> trials_;
};

}  // namespace korvane::wg
