#include "wg/candidate_rotation.h"

#include <gtest/gtest.h>

#include <functional>

namespace korvane::wg {
namespace {

using std::chrono::seconds;
using Moves = std::vector<CandidateMove>;

PeerSetting held(std::string key, std::vector<std::string> candidates) {
  PeerSetting p;
  p.publicKeyHex = std::move(key);
  p.endpoint = candidates.empty() ? "" : candidates.front();
  p.keepalive = 25;
  p.candidates = std::move(candidates);
  return p;
}

// Peers through successive readings, each reading taken after the moves before it were made:
// a peer without a session goes through its candidates one window each, waits for an initiation
// to reach the one it is at, or two windows for one the engine cannot send to; the log is told
// each candidate once; a live session, a single candidate and a peer the engine lost are left
// alone; a changed list or an endpoint the peer roamed to starts again from where it is held.
TEST(CandidateRotation, GoesThroughEachPeersCandidatesInTurn) {
  const Time t0 = Time(seconds(1'800'000'000));
  const Duration w = seconds(4);
  std::vector<PeerSetting> peers{held("aa", {"192.0.2.1:1", "192.0.2.2:2", "192.0.2.3:3"}),
                                 held("bb", {"198.51.100.1:1", "198.51.100.2:2"}), held("cc", {"203.0.113.1:1"})};
  // aa and cc were just given to the engine, which sent each its first initiation; bb has a session.
  std::map<std::string, LivePeer> live{{"aa", {"192.0.2.1:1", kZeroTime, 0, 148}},
                                       {"bb", {"198.51.100.9:9", t0 - seconds(10), 500, 900}},
                                       {"cc", {"203.0.113.1:1", kZeroTime, 0, 148}}};
  auto move = [](std::string key, std::string ep, std::size_t i, std::size_t n, bool tell) {
    return CandidateMove{std::move(key), std::move(ep), i, n, tell};
  };
  struct Step {
    Duration at;
    std::function<void()> change;
    Moves want;
  } steps[] = {
      {seconds(0), [] {}, {}},
      {seconds(3), [] {}, {}},
      {seconds(4), [] {}, {move("aa", "192.0.2.2:2", 1, 3, true)}},
      // The move's initiation went out: one window there.
      {seconds(5), [&] { live["aa"].sent += 148; }, {}},
      {seconds(8), [] {}, {move("aa", "192.0.2.3:3", 2, 3, true)}},
      // Nothing can be sent there: after two windows, on.
      {seconds(12), [] {}, {}},
      {seconds(16), [] {}, {move("aa", "192.0.2.1:1", 0, 3, true)}},
      {seconds(20), [&] { live["aa"].sent += 148; }, {move("aa", "192.0.2.2:2", 1, 3, false)}},
      // bb's session ends: it starts where the engine holds it, off its list.
      {seconds(24), [&] {
         live["aa"].sent += 148;
         live["bb"].lastHandshake = t0 - kSessionLifetime;
       },
       {move("aa", "192.0.2.3:3", 2, 3, false)}},
      {seconds(28), [] {}, {move("bb", "198.51.100.1:1", 0, 2, true)}},
      // aa answers at the candidate it is at, bb roams to its second by its own initiation.
      {seconds(30), [&] {
         live["aa"].lastHandshake = t0 + seconds(29);
         live["bb"].endpoint = "198.51.100.2:2";
       },
       {}},
      {seconds(34), [] {}, {move("bb", "198.51.100.1:1", 0, 2, false)}},
      // aa's session ends and its list changes: a new round, told again, from where it is held.
      {seconds(300), [&] {
         peers[0] = held("aa", {"192.0.2.3:3", "192.0.2.4:4"});
         live["aa"].sent += 148;
       },
       {move("bb", "198.51.100.2:2", 1, 2, true)}},
      {seconds(304), [&] { live["bb"].sent += 148; },
       {move("aa", "192.0.2.4:4", 1, 2, true), move("bb", "198.51.100.1:1", 0, 2, false)}},
      // A peer the engine no longer holds is forgotten, and told afresh when it is back.
      {seconds(308), [&] { live.erase("bb"); }, {}},
      {seconds(309), [&] { live["bb"] = {"198.51.100.1:1", kZeroTime, 0, 148}; }, {}},
      {seconds(313), [] {}, {move("aa", "192.0.2.3:3", 0, 2, true), move("bb", "198.51.100.2:2", 1, 2, true)}},
  };
  CandidateRotation r;
  for (const auto& s : steps) {
    s.change();
    const Time now = t0 + s.at;
    const Moves got = r.next(peers, live, now, now, w);
    EXPECT_EQ(got, s.want) << "at " << std::chrono::duration_cast<seconds>(s.at).count() << " s";
    for (const auto& m : got) live[m.keyHex].endpoint = m.endpoint;
  }
}

// After the engine refused the moves, each peer starts again from where the engine holds it,
// and its moves are told afresh.
TEST(CandidateRotation, ClearStartsFromWhereTheEngineHoldsEachPeer) {
  const Time t0 = Time(seconds(1'800'000'000));
  std::vector<PeerSetting> peers{held("aa", {"192.0.2.1:1", "192.0.2.2:2"})};
  std::map<std::string, LivePeer> live{{"aa", {"192.0.2.1:1", kZeroTime, 0, 148}}};
  CandidateRotation r;
  EXPECT_TRUE(r.next(peers, live, t0, t0, seconds(4)).empty());
  ASSERT_EQ(r.next(peers, live, t0, t0 + seconds(4), seconds(4)).size(), 1u);
  r.clear();
  EXPECT_TRUE(r.next(peers, live, t0, t0 + seconds(5), seconds(4)).empty());
  const auto again = r.next(peers, live, t0, t0 + seconds(9), seconds(4));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].endpoint, "192.0.2.2:2");
  EXPECT_TRUE(again[0].tell);
}

}  // namespace
}  // namespace korvane::wg
