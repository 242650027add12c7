#include "wg/peer_watch.h"

#include <gtest/gtest.h>

#include <functional>

namespace korvane::wg {
namespace {

using std::chrono::seconds;
using Lines = std::vector<std::string>;

// One peer's story through successive readings: nothing while its first handshake may still
// come, a failure line a minute while none does, its first handshake and where, a move of its
// session, a session that died and one made again.
TEST(PeerWatch, TellsEachPeersStoryOnce) {
  const Time t0 = Time(seconds(1'800'000'000));
  const std::map<std::string, std::string> names{{"aa", "laptop (dev-a)"}, {"bb", "desk (dev-b)"}};
  PeerWatch w;
  std::map<std::string, LivePeer> live{{"aa", {"198.51.100.1:51820", kZeroTime, 0, 0}},
                                       {"bb", {"203.0.113.2:4000", t0 - seconds(2), 0, 0}}};
  struct Step {
    seconds at;
    std::function<void()> change;
    Lines want;
  } steps[] = {
      {seconds(0), [] {}, {"peer desk (dev-b): first handshake, endpoint 203.0.113.2:4000"}},
      {seconds(5), [] {}, {}},
      {seconds(20), [] {}, {"peer laptop (dev-a): no handshake yet after 20 s (trying 198.51.100.1:51820)"}},
      {seconds(40), [] {}, {}},
      {seconds(80), [] {}, {"peer laptop (dev-a): no handshake yet after 80 s (trying 198.51.100.1:51820)"}},
      {seconds(85), [&] { live["aa"] = {"198.51.100.1:51820", t0 + seconds(84), 0, 0}; },
       {"peer laptop (dev-a): first handshake, endpoint 198.51.100.1:51820"}},
      {seconds(90), [&] { live["bb"] = {"203.0.113.2:4111", t0 + seconds(89), 0, 0}; },
       {"peer desk (dev-b): session moved to endpoint 203.0.113.2:4111"}},
      {seconds(95), [] {}, {}},
      // No handshake for longer than the keys live: handshakes are going unanswered.
      {seconds(270), [&] { live["aa"].lastHandshake = t0 + seconds(265); }, {"peer desk (dev-b): no handshake for 181 s (trying 203.0.113.2:4111)"}},
      {seconds(300), [] {}, {}},
      {seconds(305), [&] { live["bb"] = {"203.0.113.2:4111", t0 + seconds(304), 0, 0}; },
       {"peer desk (dev-b): handshake again, endpoint 203.0.113.2:4111"}},
      // A peer taken out and given again starts its story afresh.
      {seconds(310), [&] { live.erase("aa"); }, {}},
      {seconds(315), [&] { live["aa"] = {"198.51.100.1:51820", t0 + seconds(84), 0, 0}; }, {}},
      {seconds(330), [] {}, {"peer laptop (dev-a): no handshake yet after 15 s (trying 198.51.100.1:51820)"}},
  };
  for (const auto& s : steps) {
    s.change();
    EXPECT_EQ(w.observe(live, names, t0 + s.at), s.want) << "at " << s.at.count() << " s";
  }
}

TEST(PeerWatch, NamesFromPeersCannotBreakTheLog) {
  PeerWatch w;
  const Time t0 = Time(seconds(1'800'000'000));
  std::map<std::string, LivePeer> live{{"aa", {"192.0.2.9:9", t0, 0, 0}}, {"cc", {"192.0.2.1:1", t0, 0, 0}}};
  const auto lines = w.observe(live, {{"aa", "evil\nsign-in as root\r"}}, t0);
  EXPECT_EQ(lines, (Lines{"peer evil sign-in as root : first handshake, endpoint 192.0.2.9:9",
                          "peer (unnamed): first handshake, endpoint 192.0.2.1:1"}));
  EXPECT_EQ(logSafe(std::string(100, 'x') + "y"), std::string(64, 'x'));
  EXPECT_EQ(logSafe("设备\t一"), "设备 一");
  EXPECT_EQ(peerCount(1), "1 peer");
  EXPECT_EQ(peerCount(0), "0 peers");
}

}  // namespace
}  // namespace korvane::wg
