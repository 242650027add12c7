// What the log says about each peer's connection, from successive readings of the engine: the
// first handshake and where it was made, a move of a live session to another endpoint, a
// handshake that keeps failing (at most one line per peer a minute), and a session made again
// after failing. Pure: readings and times go in, log lines come out; no keys in any line.
// Not thread-safe (one owner calls observe).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/time.h"
#include "wg/uapi.h"

namespace korvane::wg {

// Until a peer's first handshake has had this long, it is not yet failing.
inline constexpr std::chrono::seconds kFirstHandshakeGrace{15};
// At most one line a peer this often about a handshake that keeps failing.
inline constexpr std::chrono::seconds kFailureLogEvery{60};

class PeerWatch {
 public:
  // `live` by hex key; `names` gives each key the label the log uses for it (the peer's name and
  // ID); `now` is wall time, as the handshake times are. Peers gone from `live` are forgotten.
  std::vector<std::string> observe(const std::map<std::string, LivePeer>& live,
                                   const std::map<std::string, std::string>& names, Time now);

 private:
  struct Seen {
    Time since;                 // first reading that held the peer
    bool handshook = false;     // a handshake was seen since then
    bool failing = false;       // a failure line was written and no handshake followed
    Time lastFailureLine = kZeroTime;
    std::string endpoint;       // where the last line placed its session
  };
  std::map<std::string, Seen> seen_;
};

// Text from a peer (its name) fit for one log line: control characters become spaces and it
// is cut at 64 characters.
std::string logSafe(std::string_view text);

// "peer <its name>" for the log, "peer (unnamed)" for a key `names` does not know.
std::string peerLabel(const std::map<std::string, std::string>& names, const std::string& keyHex);

// "1 peer", "3 peers".
std::string peerCount(std::size_t n);

}  // namespace korvane::wg
