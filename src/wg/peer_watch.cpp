/*
 * Turns successive engine readings into log lines by comparing each peer with what earlier calls
 * left in seen_. A call first drops the peers that are gone, then treats each remaining one as
 * having a live session, which may report a handshake or a move, or as lacking one, which is
 * reported at a limited rate. Peer names reach a line through peerLabel and logSafe.
 */
#include "wg/peer_watch.h"

#include <chrono>

#include "base/text.h"

namespace korvane::wg {
namespace {

std::string secondsText(Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

std::string logSafe(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  // The limit counts code points, not bytes, so a multi-byte character is not cut in half;
  // decodeUtf8 moves i forward.
  for (int points = 0; i < text.size() && points < 64; ++points) {
    const char32_t c = decodeUtf8(text, i);
    appendUtf8(out, c < 0x20 || c == 0x7f ? U' ' : c);
  }
  return out;
}

std::string peerLabel(const std::map<std::string, std::string>& names, const std::string& keyHex) {
  auto name = names.find(keyHex);
  return "peer " + (name == names.end() ? std::string("(unnamed)") : logSafe(name->second));
}

std::string peerCount(std::size_t n) { return std::to_string(n) + (n == 1 ? " peer" : " peers"); }

std::vector<std::string> PeerWatch::observe(const std::map<std::string, LivePeer>& live,
                                            const std::map<std::string, std::string>& names, Time now) {
  std::vector<std::string> lines;
  for (auto it = seen_.begin(); it != seen_.end();) {
    // Forgetting a peer also restarts its grace period and rate limit if it returns.
    it = live.contains(it->first) ? std::next(it) : seen_.erase(it);
  }
  for (const auto& [key, peer] : live) {
    auto [at, fresh] = seen_.try_emplace(key);
    Seen& s = at->second;
    if (fresh) s.since = now;
    const std::string label = peerLabel(names, key);
    const std::string endpoint = peer.endpoint.empty() ? std::string("no endpoint") : peer.endpoint;

    if (keepsEndpoint(peer, now)) {
      if (!s.handshook) {
        lines.push_back(label + ": first handshake, endpoint " + endpoint);
      } else if (s.failing) {
        lines.push_back(label + ": handshake again, endpoint " + endpoint);
      } else if (peer.endpoint != s.endpoint) {
        lines.push_back(label + ": session moved to endpoint " + endpoint);
      }
      // Updated only while the session is live, so an endpoint that changes during failed attempts
      // is not logged as a move.
      s.handshook = true;
      s.failing = false;
      s.endpoint = peer.endpoint;
      continue;
    }
    // Every peer is kept alive by keepalives, so a peer without a live session is one whose
    // handshakes go unanswered.
    if (!s.handshook && now - s.since < kFirstHandshakeGrace) continue;
    // With failing readings at 20, 40 and 80 s, lines are written at 20 and 80: 40 is only 20 s
    // after the last line, 80 is a full 60.
    if (!isZero(s.lastFailureLine) && now - s.lastFailureLine < kFailureLogEvery) continue;
    if (!s.handshook || isZero(peer.lastHandshake)) {
      lines.push_back(label + ": no handshake yet after " + secondsText(now - s.since) + " (trying " + endpoint + ")");
    } else {
      lines.push_back(label + ": no handshake for " + secondsText(now - peer.lastHandshake) + " (trying " +
                      endpoint + ")");
    }
    s.lastFailureLine = now;
    s.failing = true;
  }
  return lines;
}

}  // namespace korvane::wg
