#include "wg/candidate_rotation.h"

#include <algorithm>

namespace korvane::wg {
namespace {

constexpr std::size_t kOffList = static_cast<std::size_t>(-1);

std::size_t indexOf(const std::vector<std::string>& list, const std::string& item) {
  auto it = std::find(list.begin(), list.end(), item);
  return it == list.end() ? kOffList : static_cast<std::size_t>(it - list.begin());
}

}  // namespace

std::vector<CandidateMove> CandidateRotation::next(const std::vector<PeerSetting>& held,
                                                   const std::map<std::string, LivePeer>& live, Time wallNow,
                                                   Time now, Duration window) {
  std::vector<CandidateMove> moves;
  std::map<std::string, Trial> kept;
  for (const auto& p : held) {
    const auto& c = p.candidates;
    auto reading = live.find(p.publicKeyHex);
    if (c.size() < 2 || reading == live.end() || keepsEndpoint(reading->second, wallNow)) continue;
    const LivePeer& peer = reading->second;

    Trial t;
    if (auto old = trials_.find(p.publicKeyHex); old != trials_.end() && old->second.candidates == c) {
      t = std::move(old->second);
    } else {
      t.candidates = c;
      t.told.assign(c.size(), false);
    }
    // Where the engine holds the peer is the truth: the peer's own initiation may have moved it.
    // Whatever it was sent there already counts as tried: a peer the engine is given gets an
    // initiation at once, and one whose session ended has been retried where it is.
    if (const std::size_t at = indexOf(c, peer.endpoint); !t.placed || at != t.at) {
      t.placed = true;
      t.at = at;
      t.since = now;
      t.sent = peer.sent;
      t.tried = peer.sent > 0;
    }
    if (peer.sent > t.sent) t.tried = true;
    // A candidate the engine cannot send to at all (no route to it) shows no initiation; it is
    // left after two windows.
    const Duration elapsed = now - t.since;
    if ((t.tried && elapsed >= window) || elapsed >= 2 * window) {
      const std::size_t to = t.at == kOffList ? 0 : (t.at + 1) % c.size();
      moves.push_back({p.publicKeyHex, c[to], to, c.size(), !t.told[to]});
      t.told[to] = true;
      t.at = to;
      t.since = now;
      t.sent = peer.sent;
      t.tried = false;
    }
    kept.emplace(p.publicKeyHex, std::move(t));
  }
  trials_ = std::move(kept);
  return moves;
}

}  // namespace korvane::wg
