/*
 * Drives a TurnClient against a scripted relay on a pretend clock, with no sockets, threads or
 * sleeping. The client's send function lands in the relay, which notes each request with its time
 * and queues an answer; the driving loop hands those answers to receive() and moves the clock to
 * each deadline() before calling poll(). Since time moves only in that loop and answers take none,
 * a test can compare send times to the millisecond. A test usually scripts the answers or changes
 * a relay field, starts the client, runs to a time counted from the start, and checks the client's
 * state and the requests noted.
 */
#include "reach/turn_client.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "reach/channel_data.h"

namespace korvane::reach {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = TurnClient::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so `text` must be a well-formed address with a port; an
// IPv6 one stands in brackets.
TransportAddress addr(std::string_view text) { return *parseTransportAddress(text); }

// A TURN relay on a pretend network. It checks the long-term credentials of every request the
// way a relay does (401 without them, 438 for an old nonce) and answers with the codec; for
// each method a script says, request by request, what else befalls the answer.
class FakeRelay {
 public:
  // `lose` acts before the request is looked at; the other refusals take effect only on a request
  // whose credentials and nonce have passed. A fate given to a request without credentials is
  // therefore used up on a plain 401, which is why most Allocate scripts begin with `answer`.
  enum class Fate { answer, lose, staleNonce, mismatch, badIntegrity, quota, forbidden, unauthorized };

  struct Request {
    milliseconds at;  // after the start
    StunMessage message;
  };

  std::string realm = "relay.test";
  // Requests must carry exactly this value. The staleNonce fate appends a "+" each time, so the
  // text shows how often it has changed.
  std::string nonce = "nonce-1";
  // Username to password. It starts with the pair the Rig gives its client; replacing the map
  // makes the relay answer 401 to the old pair.
  std::map<std::string, std::string> passwords = {{"1700000000:dev", "pass-1"}};
  TransportAddress relayed = addr("198.51.100.7:50000");
  TransportAddress mapped = addr("203.0.113.9:40001");
  // Seconds granted to an Allocate, and the most a Refresh can get.
  std::uint32_t lifetime = 600;
  std::set<std::string> forbiddenPeers;  // IPs a CreatePermission is refused for
  // Keyed by STUN method. Every request takes one entry off the front, retransmissions included,
  // and once the queue is empty the answers are normal.
  std::map<std::uint16_t, std::deque<Fate>> script;

  // A thousand seconds past the clock's epoch, so that no moment of a test equals a default
  // time_point, which the client's permissions read as not yet installed.
  Clock::time_point start{seconds(1000)};
  std::vector<Request> requests;
  std::deque<Bytes> outbox;

  // Takes a pointer to the clock because the time moves on after the client is built; the clock
  // and the relay must outlive the returned function.
  TurnClient::Send sender(const Clock::time_point* now) {
    return [this, now](std::span<const std::uint8_t> bytes) -> Status {
      auto m = decodeStun(bytes);
      // A request that cannot be decoded fails the test here and is then neither noted nor
      // answered, while the client is told that the send succeeded.
      EXPECT_TRUE(m && m->cls == StunClass::request && m->fingerprinted) << (m ? "" : m.error().message());
      if (!m) return {};
      // Noted before its fate is known, so lost requests count in sent() and sentAt() too.
      requests.push_back({std::chrono::duration_cast<milliseconds>(*now - start), *m});
      auto& queue = script[m->method];
      const Fate fate = queue.empty() ? Fate::answer : queue.front();
      if (!queue.empty()) queue.pop_front();
      // Queued rather than handed back at once: the client is still inside its own send call and
      // must not be entered again.
      if (fate != Fate::lose) outbox.push_back(answer(*m, fate));
      return {};
    };
  }

  // The requests of one method, in order.
  std::vector<StunMessage> sent(std::uint16_t m) const {
    std::vector<StunMessage> out;
    for (const auto& r : requests) {
      if (r.message.method == m) out.push_back(r.message);
    }
    return out;
  }
  std::vector<milliseconds> sentAt(std::uint16_t m) const {
    std::vector<milliseconds> out;
    for (const auto& r : requests) {
      if (r.message.method == m) out.push_back(r.at);
    }
    return out;
  }

  Bytes dataIndication(const TransportAddress& peer, const Bytes& data) const {
    // An indication answers no request, so it gets a fresh transaction id, and it is finished with
    // an empty key.
    StunBuilder b(method::data, StunClass::indication, newTransactionId());
    b.addXorAddress(attr::xorPeerAddress, peer).add(attr::data, data);
    return *b.finish({}, true);
  }

 private:
  // Checks in a fixed order: credentials, then nonce, then the scripted fate, then forbidden
  // peers. What passes all of them gets a success answer that echoes the transaction id, by which
  // the client finds its request.
  Bytes answer(const StunMessage& m, Fate fate) {
    const auto fail = [&](int code, std::string_view reason, std::span<const std::uint8_t> key = {}) {
      StunBuilder b(m.method, StunClass::error, m.transactionId);
      b.addErrorCode(code, reason);
      // The client takes the realm and nonce for its next request from these two errors. They are
      // sent without a key, as a client that has yet to learn the realm could not check one.
      if (code == 401 || code == 438) b.addText(attr::realm, realm).addText(attr::nonce, nonce);
      return *b.finish(key, true);
    };
    // The client's first Allocate ends here: it carries no credentials and is sent to learn the
    // realm and nonce.
    if (!m.hasIntegrity || !m.username) return fail(401, "Unauthorized");
    auto pass = passwords.find(*m.username);
    if (pass == passwords.end() || m.realm != realm) return fail(401, "Unauthorized");
    const auto key = longTermKey(*m.username, realm, pass->second);
    if (!verifyIntegrity(m, key)) return fail(401, "Unauthorized");
    if (m.nonce != nonce) return fail(438, "Stale Nonce");
    switch (fate) {
      case Fate::staleNonce:
        // The nonce has to change before the error is built, so that the error names the new one
        // and the repeated request passes the check above.
        nonce += "+";
        return fail(438, "Stale Nonce");
      // From here on the refusals are signed with the user's key, since the request has proved
      // that both sides know it.
      case Fate::mismatch: return fail(437, "Allocation Mismatch", key);
      case Fate::quota: return fail(486, "Allocation Quota Reached", key);
      case Fate::forbidden: return fail(403, "Forbidden", key);
      // A 401 in spite of good credentials, unsigned like the other 401s.
      case Fate::unauthorized: return fail(401, "Unauthorized");
      // `answer` and `badIntegrity` go on to a success; they differ only in the key it is signed
      // with.
      default: break;
    }
    if (m.method == method::createPermission) {
      for (const auto& p : m.xorPeerAddresses) {
        // One forbidden IP refuses the whole request, and the error does not say which IP it was.
        if (forbiddenPeers.contains(p.ipText())) return fail(403, "Forbidden IP", key);
      }
    }
    StunBuilder b(m.method, StunClass::success, m.transactionId);
    if (m.method == method::allocate) {
      b.addXorAddress(attr::xorRelayedAddress, relayed).addXorAddress(attr::xorMappedAddress, mapped);
      b.addU32(attr::lifetime, lifetime);
    } else if (m.method == method::refresh) {
      // The smaller of what was asked and what the relay allows: with a lifetime of 300, a Refresh
      // asking for 600 gets 300, and one asking for 0 gets 0, which gives the allocation back.
      b.addU32(attr::lifetime, std::min(m.lifetime.value_or(lifetime), lifetime));
    }
    // A well-formed key from the wrong password, so the answer parses and fails only at the
    // integrity check.
    const auto wrong = longTermKey(*m.username, realm, "not the password");
    return *b.finish(fate == Fate::badIntegrity ? std::span<const std::uint8_t>(wrong) : key, true);
  }
};

using Fate = FakeRelay::Fate;

// The client on a pretend clock, driven as its owner would: every answer handed over as it
// comes, poll() at each deadline.
struct Rig {
  explicit Rig(TurnOptions options = {})
      : now(relay.start), client(relay.sender(&now), TurnCredentials{"1700000000:dev", "pass-1"}, options) {
    client.onData([this](const TransportAddress& peer, std::span<const std::uint8_t> data) {
      received.push_back({peer, Bytes(data.begin(), data.end())});
    });
  }

  void deliver() {
    // Loops until the outbox is empty because receive() may send a further request whose answer
    // joins the queue. The 401 to the first Allocate, the second Allocate and its success thus all
    // happen at one instant.
    while (!relay.outbox.empty()) {
      Bytes a = std::move(relay.outbox.front());
      relay.outbox.pop_front();
      client.receive(a, now);
    }
  }
  // Runs the client until `at` after the start.
  void runTo(milliseconds at) {
    // Counted from the start and not from the current time; a value already past leaves the clock
    // where it is.
    const auto until = relay.start + at;
    // The bound ends the loop should a deadline never move forward, so that a broken client fails
    // its test and does not hang it.
    for (int step = 0; step < 100'000; ++step) {
      deliver();
      const auto next = client.deadline();
      // A deadline exactly at `until` is still served, so a test may run to the very moment
      // something is due.
      if (next > until) break;
      // The deadline may lie in the past, meaning poll at once; the clock must not go back for it.
      now = std::max(now, next);
      client.poll(now);
    }
    // No deadline need fall on `until` itself, so the clock is moved there for the next calls that
    // take rig.now.
    now = std::max(now, until);
    client.poll(now);
    deliver();
  }
  milliseconds elapsed() const { return std::chrono::duration_cast<milliseconds>(now - relay.start); }

  // Members are built in this order: `now` copies the relay's start, and the client's send
  // function holds the addresses of both.
  FakeRelay relay;
  Clock::time_point now;
  TurnClient client;
  std::vector<std::pair<TransportAddress, Bytes>> received;
};

// Keeps the order of the request, which the permission tests compare.
std::vector<std::string> ips(const StunMessage& m) {
  std::vector<std::string> out;
  for (const auto& p : m.xorPeerAddresses) out.push_back(p.ipText());
  return out;
}

TEST(TurnClient, AllocatesWithTheCredentialsOnceTheRelayNamesItsRealm) {
  Rig rig;
  rig.client.start(rig.now);
  EXPECT_EQ(rig.client.state(), TurnState::allocating);
  rig.runTo(1s);
  ASSERT_EQ(rig.client.state(), TurnState::allocated)
      << (rig.client.failure() ? rig.client.failure()->message : "");
  EXPECT_EQ(rig.client.relayedAddress(), rig.relay.relayed);
  EXPECT_EQ(rig.client.mappedAddress(), rig.relay.mapped);
  EXPECT_EQ(rig.client.lifetime(), 600s);
  EXPECT_FALSE(rig.client.failure());
  EXPECT_TRUE(rig.client.takeChanged());
  EXPECT_FALSE(rig.client.takeChanged());

  const auto allocates = rig.relay.sent(method::allocate);
  // One bare request that draws the 401 and one with the realm and nonce from it.
  ASSERT_EQ(allocates.size(), 2u);
  EXPECT_FALSE(allocates[0].username || allocates[0].hasIntegrity);
  EXPECT_EQ(allocates[0].requestedTransport, kTransportUdp);
  EXPECT_EQ(allocates[1].username, "1700000000:dev");
  EXPECT_EQ(allocates[1].realm, "relay.test");
  EXPECT_EQ(allocates[1].nonce, "nonce-1");
  EXPECT_EQ(allocates[1].requestedTransport, kTransportUdp);
  EXPECT_TRUE(verifyIntegrity(allocates[1], longTermKey("1700000000:dev", "relay.test", "pass-1")));
}

TEST(TurnClient, LostAnswersAreSentAgainOnTheStandardSchedule) {
  Rig rig;
  // Used up in order: the bare request gets its 401, then the authenticated one is lost three
  // times. The fifth request finds the queue empty and is answered. The gaps double from the RTO
  // of 500 ms to 1000 and 2000, which gives 500, 1500 and 3500 ms.
  rig.relay.script[method::allocate] = {Fate::answer, Fate::lose, Fate::lose, Fate::lose};
  rig.client.start(rig.now);
  rig.runTo(10s);
  EXPECT_EQ(rig.client.state(), TurnState::allocated);
  // The first (unauthenticated) request at 0, then the authenticated one and its three repeats.
  EXPECT_EQ(rig.relay.sentAt(method::allocate), (std::vector<milliseconds>{0ms, 0ms, 500ms, 1500ms, 3500ms}));
  // Repeats are the same request: one transaction id.
  const auto sent = rig.relay.sent(method::allocate);
  // Index 0 is the bare request, a transaction of its own, so the comparison begins at 1.
  EXPECT_EQ(sent[1].transactionId, sent[4].transactionId);
}

TEST(TurnClient, SilenceFailsTheAttemptAndBacksOffDoublingToACap) {
  Rig rig;
  // More entries than the ten attempts of seven requests can use up.
  rig.relay.script[method::allocate] = std::deque<Fate>(1000, Fate::lose);
  rig.client.start(rig.now);
  // One millisecond short of the end: the seventh request leaves at 31.5 s and is waited for 16
  // RTOs, or 8 s, which comes to 39.5 s.
  rig.runTo(39'499ms);
  EXPECT_EQ(rig.client.state(), TurnState::allocating);
  EXPECT_EQ(rig.relay.sentAt(method::allocate),
            (std::vector<milliseconds>{0ms, 500ms, 1500ms, 3500ms, 7500ms, 15500ms, 31500ms}));
  std::vector<seconds> backoffs;
  for (int attempt = 0; attempt < 9; ++attempt) {
    // The first attempt has 1 ms left to run; each later one has just begun, so its whole 39.5 s
    // must pass.
    rig.runTo(rig.elapsed() + (attempt == 0 ? 1ms : 39'500ms));
    ASSERT_EQ(rig.client.state(), TurnState::failed);
    ASSERT_TRUE(rig.client.failure());
    EXPECT_EQ(rig.client.failure()->code, 0);
    EXPECT_TRUE(rig.client.failure()->message.starts_with("TURN allocate: no answer from the relay to 7 requests"))
        << rig.client.failure()->message;
    // The clock stands at the moment of failure, so the difference is the backoff itself.
    backoffs.push_back(std::chrono::duration_cast<seconds>(rig.client.retryAt() - rig.now));
    rig.runTo(std::chrono::duration_cast<milliseconds>(rig.client.retryAt() - rig.relay.start));
    EXPECT_EQ(rig.client.state(), TurnState::allocating);
  }
  // Doubling from 5 s reaches 160 s; the next step would be 320 s and is held at the cap of 300 s.
  EXPECT_EQ(backoffs, (std::vector<seconds>{5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s, 300s}));
}

// Over a stream nothing is lost on the way: each request goes once and is waited for up to the
// limit, and a channel's datagrams come padded to four bytes.
TEST(TurnClient, OverAStreamEachRequestGoesOnceAndChannelDataComesPadded) {
  TurnOptions o;
  o.stream = true;
  Rig rig(o);
  rig.relay.script[method::allocate] = {Fate::answer, Fate::lose};
  rig.client.start(rig.now);
  rig.runTo(39'499ms);
  EXPECT_EQ(rig.client.state(), TurnState::allocating);
  // Two different requests, the bare one and the authenticated one, and no repeat of the second
  // although it goes unanswered.
  EXPECT_EQ(rig.relay.sentAt(method::allocate), (std::vector<milliseconds>{0ms, 0ms}));
  rig.runTo(39'501ms);
  ASSERT_EQ(rig.client.state(), TurnState::failed);
  EXPECT_TRUE(rig.client.failure()->message.starts_with("TURN allocate: no answer from the relay to 1 request"))
      << rig.client.failure()->message;
  // The attempt failed at 39.5 s, so the retry is due at 44.5 s; this runs to 44.501 s.
  rig.runTo(rig.elapsed() + 5s);
  ASSERT_EQ(rig.client.state(), TurnState::allocated);

  const auto peer = addr("192.0.2.44:51820");
  const auto number = rig.client.bind(peer, rig.now);
  ASSERT_TRUE(number);
  rig.runTo(rig.elapsed() + 1s);
  ASSERT_EQ(rig.client.channels().size(), 1u);
  // Five bytes do not fill a multiple of four, so the padded and the unpadded frame differ in
  // length.
  const Bytes odd = {1, 2, 3, 4, 5};
  EXPECT_TRUE(rig.client.receive(*encodeChannelData(*number, odd, true), rig.now));
  // Unpadded it would leave the stream out of step: not taken.
  EXPECT_FALSE(rig.client.receive(*encodeChannelData(*number, odd, false), rig.now));
  ASSERT_EQ(rig.received.size(), 1u);
  // The peer's five bytes come out without the padding.
  EXPECT_EQ(rig.received[0], std::make_pair(peer, odd));
}

// The connection breaking takes the allocation with it: nothing is retried until the owner
// starts the client on a new connection, not even for renewed credentials; then it allocates
// and binds its channels anew.
TEST(TurnClient, ALostStreamWaitsForTheNextConnection) {
  TurnOptions o;
  o.stream = true;
  Rig rig(o);
  rig.client.start(rig.now);
  const auto peer = addr("192.0.2.44:51820");
  // Asked for before there is an allocation: the binding waits and goes out once the relayed
  // address is there.
  ASSERT_TRUE(rig.client.bind(peer, rig.now));
  rig.client.setPeers({peer}, rig.now);
  rig.runTo(1s);
  ASSERT_EQ(rig.client.channels().size(), 1u);
  (void)rig.client.takeChanged();

  rig.client.transportLost("the relay closed the connection", rig.now);
  EXPECT_EQ(rig.client.state(), TurnState::failed);
  EXPECT_EQ(rig.client.failure()->message, "TURN: the relay closed the connection");
  EXPECT_FALSE(rig.client.relayedAddress());
  EXPECT_TRUE(rig.client.channels().empty());
  EXPECT_TRUE(rig.client.takeChanged());
  // The state is `failed`, yet no retry is scheduled, unlike after an ordinary failure.
  EXPECT_EQ(rig.client.deadline(), Clock::time_point::max());
  const auto before = rig.relay.requests.size();
  rig.client.setCredentials({"1700000000:dev", "pass-1"});
  // Twice the longest backoff, so a retry wrongly left scheduled would show in the count.
  rig.runTo(rig.elapsed() + 600s);
  EXPECT_EQ(rig.relay.requests.size(), before) << "nothing sent without a connection";

  rig.client.start(rig.now);
  rig.runTo(rig.elapsed() + 1s);
  EXPECT_EQ(rig.client.state(), TurnState::allocated);
  EXPECT_EQ(rig.client.channels().size(), 1u) << "the channel is bound again on the new allocation";
  EXPECT_FALSE(rig.client.failure());
}

TEST(TurnClient, AStaleNonceIsTakenAndTheRequestSentAgain) {
  Rig rig;
  rig.relay.script[method::allocate] = {Fate::answer, Fate::staleNonce};
  rig.client.start(rig.now);
  rig.runTo(1s);
  ASSERT_EQ(rig.client.state(), TurnState::allocated);
  const auto allocates = rig.relay.sent(method::allocate);
  ASSERT_EQ(allocates.size(), 3u);
  EXPECT_EQ(allocates[1].nonce, "nonce-1");
  EXPECT_EQ(allocates[2].nonce, "nonce-1+");
  // The nonce changes the request's content, so it goes out as a new transaction and not as a
  // repeat of the old one.
  EXPECT_NE(allocates[1].transactionId, allocates[2].transactionId);

  // The same on a refresh, and the relay changing its nonce for everything after.
  rig.relay.script[method::refresh] = {Fate::staleNonce};
  // Just past the refresh, due at 0.8 of 600 s, which is 480 s.
  rig.runTo(481s);
  const auto refreshes = rig.relay.sent(method::refresh);
  ASSERT_EQ(refreshes.size(), 2u);
  // The second plus comes from the refused Refresh; the Allocate before it had left the nonce at
  // "nonce-1+".
  EXPECT_EQ(refreshes[1].nonce, "nonce-1++");
  EXPECT_EQ(rig.client.state(), TurnState::allocated);
  // A stale nonce that is cured by the next request does not count as a failure.
  EXPECT_FALSE(rig.client.failure());
}

TEST(TurnClient, RefusalsFailWithTheRelaysCodeAndAreRetriedAfterTheBackoff) {
  struct Case {
    Fate fate;
    int code;
    std::string reason;
  } cases[] = {
      {Fate::unauthorized, 401, "Unauthorized"},  // a second 401, with credentials
      {Fate::quota, 486, "Allocation Quota Reached"},
      {Fate::forbidden, 403, "Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Rig rig;
    // The first entry goes to the bare request; the fate under test falls on the authenticated
    // one.
    rig.relay.script[method::allocate] = {Fate::answer, c.fate};
    rig.client.start(rig.now);
    rig.runTo(1s);
    ASSERT_EQ(rig.client.state(), TurnState::failed);
    ASSERT_TRUE(rig.client.failure());
    EXPECT_EQ(rig.client.failure()->code, c.code);
    EXPECT_EQ(rig.client.failure()->reason, c.reason);
    const std::string& text = rig.client.failure()->message;
    EXPECT_TRUE(text.starts_with("TURN allocate: refused by the relay: " + std::to_string(c.code) + " " + c.reason))
        << text;
    // The message is meant for logs and the panel, so the password must not appear in it.
    EXPECT_EQ(text.find("pass-1"), std::string::npos);
    EXPECT_FALSE(rig.client.relayedAddress());
    // The pretend relay answers at once, so the failure falls at the start and the first backoff
    // of 5 s counts from there.
    EXPECT_EQ(rig.client.retryAt(), rig.relay.start + 5s);
    EXPECT_EQ(rig.relay.sent(method::allocate).size(), 2u);  // no resending on a refusal

    rig.runTo(6s);
    EXPECT_EQ(rig.client.state(), TurnState::allocated);
    EXPECT_FALSE(rig.client.failure());
  }
}

TEST(TurnClient, AnOldAllocationOnTheSameAddressIsGivenBackOnce) {
  Rig rig;
  // A 437 says that the relay still holds an allocation for this address. The client then sends a
  // Refresh of lifetime 0 and allocates again, which makes three Allocates with the bare one.
  rig.relay.script[method::allocate] = {Fate::answer, Fate::mismatch};
  rig.client.start(rig.now);
  rig.runTo(1s);
  ASSERT_EQ(rig.client.state(), TurnState::allocated);
  const auto released = rig.relay.sent(method::refresh);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].lifetime, 0u);
  EXPECT_EQ(rig.relay.sent(method::allocate).size(), 3u);

  // When giving it back does not help, the attempt fails like any other refusal.
  Rig stuck;
  stuck.relay.script[method::allocate] = {Fate::answer, Fate::mismatch, Fate::mismatch};
  stuck.client.start(stuck.now);
  stuck.runTo(1s);
  ASSERT_EQ(stuck.client.state(), TurnState::failed);
  EXPECT_EQ(stuck.client.failure()->code, 437);
  // The second 437 does not lead to a second give-back, so one attempt cannot go round in circles.
  EXPECT_EQ(stuck.relay.sent(method::refresh).size(), 1u);
  EXPECT_EQ(stuck.client.retryAt(), stuck.relay.start + 5s);
}

TEST(TurnClient, AnAllocationOfNoLastingLifetimeIsRefused) {
  Rig rig;
  // The relay still answers with a success, only with a lifetime of zero; the client has to turn
  // that into a failure itself.
  rig.relay.lifetime = 0;
  rig.client.start(rig.now);
  rig.runTo(1s);
  ASSERT_EQ(rig.client.state(), TurnState::failed);
  EXPECT_EQ(rig.client.failure()->message, "TURN allocate: the relay grants only 0 s");
  EXPECT_EQ(rig.relay.sent(method::allocate).size(), 2u);
}

TEST(TurnClient, AnAnswerThatFailsTheIntegrityCheckIsDroppedAsIfLost) {
  Rig rig;
  rig.relay.script[method::allocate] = {Fate::answer, Fate::badIntegrity};
  rig.client.start(rig.now);
  // Before the first repeat at 500 ms, so the answer with the wrong key is all that has come for
  // the authenticated request.
  rig.runTo(400ms);
  EXPECT_EQ(rig.client.state(), TurnState::allocating);
  EXPECT_EQ(rig.client.dropped(), 1);
  EXPECT_FALSE(rig.client.relayedAddress());
  rig.runTo(1s);
  EXPECT_EQ(rig.client.state(), TurnState::allocated);
  // The dropped answer left the transaction open: the repeat goes out on the usual schedule and
  // its answer is taken.
  EXPECT_EQ(rig.relay.sentAt(method::allocate), (std::vector<milliseconds>{0ms, 0ms, 500ms}));
}

TEST(TurnClient, TheAllocationIsRefreshedAtFourFifthsOfItsLifetime) {
  Rig rig;
  rig.relay.lifetime = 300;  // the relay decides, whatever was asked
  rig.client.start(rig.now);
  rig.runTo(1s);
  EXPECT_EQ(rig.client.lifetime(), 300s);
  EXPECT_EQ(rig.client.deadline(), rig.relay.start + 240s);
  rig.runTo(1000s);
  // Each Refresh is granted 300 s again, so the next one falls 240 s after it.
  EXPECT_EQ(rig.relay.sentAt(method::refresh), (std::vector<milliseconds>{240s, 480s, 720s, 960s}));
  for (const auto& r : rig.relay.sent(method::refresh)) EXPECT_EQ(r.lifetime, 600u);
  EXPECT_EQ(rig.client.state(), TurnState::allocated);
}

TEST(TurnClient, AMismatchOrAnExpiryAllocatesAnewAndSaysTheAddressChanged) {
  for (const bool expire : {false, true}) {
    SCOPED_TRACE(expire ? "expired" : "437");
    Rig rig;
    rig.client.start(rig.now);
    rig.client.setPeers({addr("192.0.2.10:51820")}, rig.now);
    ASSERT_TRUE(rig.client.bind(addr("192.0.2.10:51820"), rig.now));
    rig.runTo(1s);
    ASSERT_EQ(rig.client.channels().size(), 1u);
    EXPECT_TRUE(rig.client.takeChanged());

    if (expire) {
      // The refresh due at 480 s and its repeats go unanswered, and the client keeps the address
      // until the 600 s granted at the start have run out.
      rig.relay.script[method::refresh] = std::deque<Fate>(100, Fate::lose);
    } else {
      rig.relay.script[method::refresh] = {Fate::mismatch};
    }
    // Only the next Allocate reports this address; the client goes on showing the old one until
    // then.
    rig.relay.relayed = addr("198.51.100.7:50002");
    // A 437 to the Refresh ends the allocation at once, at 480 s; silence ends it only at its
    // expiry.
    const auto lostAt = expire ? 600s : 480s;
    rig.runTo(lostAt - 1ms);
    EXPECT_EQ(rig.relay.sent(method::allocate).size(), 2u);
    EXPECT_EQ(rig.client.relayedAddress(), addr("198.51.100.7:50000"));
    EXPECT_FALSE(rig.client.takeChanged());
    rig.runTo(lostAt + 1s);
    // One authenticated Allocate: the realm and nonce are still good.
    const auto allocates = rig.relay.sentAt(method::allocate);
    ASSERT_EQ(allocates.size(), 3u);
    EXPECT_EQ(allocates[2], lostAt);
    EXPECT_TRUE(rig.relay.sent(method::allocate)[2].hasIntegrity);
    EXPECT_EQ(rig.client.state(), TurnState::allocated);
    EXPECT_EQ(rig.client.relayedAddress(), addr("198.51.100.7:50002"));
    EXPECT_TRUE(rig.client.takeChanged());
    // The new allocation gets the permission and the channel again, the same number.
    EXPECT_EQ(rig.relay.sentAt(method::createPermission).back(), lostAt);
    EXPECT_EQ(rig.relay.sentAt(method::channelBind).back(), lostAt);
    EXPECT_EQ(rig.client.channels(), (std::vector<TurnChannel>{{0x4000, addr("192.0.2.10:51820")}}));
  }
}

TEST(TurnClient, PermissionsGoTogetherAndOnlyListedIpsAreRefreshed) {
  Rig rig;
  rig.client.start(rig.now);
  // Before the allocation nothing can be permitted; the list waits for it.
  rig.client.setPeers({addr("192.0.2.1:1000"), addr("192.0.2.1:2000"), addr("192.0.2.2:3000"),
                       addr("[2001:db8::1]:4000")},
                      rig.now);
  EXPECT_TRUE(rig.relay.sent(method::createPermission).empty());
  rig.runTo(1s);
  auto permissions = rig.relay.sent(method::createPermission);
  ASSERT_EQ(permissions.size(), 1u);
  // One request for both IPv4 addresses; the IPv6 one cannot be reached from an IPv4 relay.
  EXPECT_EQ(ips(permissions[0]), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));

  rig.runTo(220s);
  rig.client.setPeers({addr("192.0.2.2:3000"), addr("192.0.2.3:3000")}, rig.now);
  rig.runTo(500s);
  permissions = rig.relay.sent(method::createPermission);
  ASSERT_EQ(permissions.size(), 3u);
  // A new IP is asked for at once, and 192.0.2.2, due within half a minute, goes along; both
  // are refreshed a minute before their 300 s run out. 192.0.2.1, no longer listed, is not.
  EXPECT_EQ(rig.relay.sentAt(method::createPermission), (std::vector<milliseconds>{0ms, 220s, 460s}));
  EXPECT_EQ(ips(permissions[1]), (std::vector<std::string>{"192.0.2.2", "192.0.2.3"}));
  EXPECT_EQ(ips(permissions[2]), (std::vector<std::string>{"192.0.2.2", "192.0.2.3"}));
}

TEST(TurnClient, OneRefusedPeerDoesNotKeepTheOthersOut) {
  Rig rig;
  rig.relay.forbiddenPeers = {"192.0.2.66"};
  rig.client.start(rig.now);
  rig.client.setPeers({addr("192.0.2.1:1"), addr("192.0.2.66:1"), addr("192.0.2.3:1")}, rig.now);
  rig.runTo(1s);
  const auto permissions = rig.relay.sent(method::createPermission);
  // The refusal does not name the culprit, so after the joint request each of the three IPs is
  // asked for alone.
  ASSERT_EQ(permissions.size(), 4u);
  EXPECT_EQ(ips(permissions[0]).size(), 3u);
  EXPECT_EQ(ips(permissions[1]), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(ips(permissions[2]), std::vector<std::string>{"192.0.2.3"});
  EXPECT_EQ(ips(permissions[3]), std::vector<std::string>{"192.0.2.66"});
  // The refused one is asked for again a minute later, alone so as not to hold up the others,
  // which are refreshed together.
  rig.runTo(241s);
  EXPECT_EQ(rig.relay.sentAt(method::createPermission),
            (std::vector<milliseconds>{0ms, 0ms, 0ms, 0ms, 60s, 120s, 180s, 240s, 240s}));
  const auto last = rig.relay.sent(method::createPermission);
  ASSERT_EQ(last.size(), 9u);
  // Compared as a set because the order of the two requests sent at 240 s does not matter.
  std::set<std::vector<std::string>> atRefresh = {ips(last[7]), ips(last[8])};
  EXPECT_EQ(atRefresh, (std::set<std::vector<std::string>>{{"192.0.2.1", "192.0.2.3"}, {"192.0.2.66"}}));
  // A refused permission concerns that peer alone and leaves the allocation as it is.
  EXPECT_EQ(rig.client.state(), TurnState::allocated);
}

TEST(TurnClient, ChannelsAreBoundRefreshedAndTheirNumbersKeptFromQuickReuse) {
  Rig rig;
  const auto a = addr("192.0.2.1:51820");
  const auto b = addr("192.0.2.2:51820");
  rig.client.start(rig.now);
  rig.runTo(1s);
  (void)rig.client.takeChanged();
  // A failed bind would show as 0, which is no channel number; the numbers are given out from
  // 0x4000 upwards.
  EXPECT_EQ(rig.client.bind(a, rig.now).value_or(0), 0x4000);
  EXPECT_EQ(rig.client.bind(b, rig.now).value_or(0), 0x4001);
  EXPECT_EQ(rig.client.bind(a, rig.now).value_or(0), 0x4000);
  // Listed once the relay confirms.
  EXPECT_TRUE(rig.client.channels().empty());
  rig.runTo(2s);
  EXPECT_EQ(rig.client.channels(), (std::vector<TurnChannel>{{0x4000, a}, {0x4001, b}}));
  EXPECT_TRUE(rig.client.takeChanged());
  const auto binds = rig.relay.sent(method::channelBind);
  // Three calls to bind() but two requests: the repeated call for `a` returned the number it
  // already had.
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_EQ(binds[0].channelNumber, 0x4000);
  EXPECT_EQ(binds[0].xorPeerAddresses, std::vector<TransportAddress>{a});

  // Refreshed a minute before the ten minutes run out.
  rig.runTo(600s);
  // Bound at 1 s, the channels would lapse at 601 s, and a minute less gives 541 s.
  EXPECT_EQ(rig.relay.sentAt(method::channelBind), (std::vector<milliseconds>{1s, 1s, 541s, 541s}));

  // An unbound number is not handed to another peer within ten minutes, nor before the
  // relay's binding has lapsed and five more minutes passed; the same peer may have it back.
  rig.client.unbind(a, rig.now);
  EXPECT_EQ(rig.client.channels(), (std::vector<TurnChannel>{{0x4001, b}}));
  EXPECT_TRUE(rig.client.takeChanged());
  const auto c = addr("192.0.2.3:51820");
  EXPECT_EQ(rig.client.bind(c, rig.now).value_or(0), 0x4002);
  rig.client.unbind(c, rig.now);
  // One second short of ten minutes after both unbinds: 0x4000 and 0x4002 are still held back and
  // 0x4001 is in use, so a new peer gets 0x4003.
  rig.runTo(600s + 10min - 1s);
  EXPECT_EQ(rig.client.bind(addr("192.0.2.4:51820"), rig.now).value_or(0), 0x4003);
  // 0x4000 was refreshed at 541 s: it lapses at 1141 s and is free from 1441 s on.
  rig.runTo(1441s);
  EXPECT_EQ(rig.client.bind(addr("192.0.2.5:51820"), rig.now).value_or(0), 0x4000);
  // The peer that had 0x4002 before gets the same number again.
  EXPECT_EQ(rig.client.bind(c, rig.now).value_or(0), 0x4002);
}

TEST(TurnClient, PeersDatagramsComeOutWithTheirAddress) {
  Rig rig;
  const auto a = addr("192.0.2.1:51820");
  const auto b = addr("192.0.2.2:40000");
  rig.client.start(rig.now);
  ASSERT_TRUE(rig.client.bind(a, rig.now));
  rig.runTo(1s);
  const Bytes hello = {1, 2, 3, 4, 5};
  // Through the channel...
  EXPECT_TRUE(rig.client.receive(*encodeChannelData(0x4000, hello), rig.now));
  // ...and from a peer without one, in a Data indication.
  EXPECT_TRUE(rig.client.receive(rig.relay.dataIndication(b, hello), rig.now));
  ASSERT_EQ(rig.received.size(), 2u);
  EXPECT_EQ(rig.received[0].first, a);
  EXPECT_EQ(rig.received[1].first, b);
  EXPECT_EQ(rig.received[0].second, hello);
  EXPECT_EQ(rig.received[1].second, hello);
  // A channel never bound, a WireGuard datagram and a stray answer are not the client's.
  EXPECT_FALSE(rig.client.receive(*encodeChannelData(0x4005, hello), rig.now));
  EXPECT_FALSE(rig.client.receive(Bytes{4, 0, 0, 0, 1, 2, 3, 4}, rig.now));
  // Well formed, but its transaction id belongs to no request of the client's.
  StunBuilder stray(method::allocate, StunClass::success, newTransactionId());
  EXPECT_FALSE(rig.client.receive(*stray.finish({}, true), rig.now));
  EXPECT_EQ(rig.received.size(), 2u);
}

TEST(TurnClient, ReleaseGivesTheAllocationBack) {
  Rig rig;
  rig.client.start(rig.now);
  ASSERT_TRUE(rig.client.bind(addr("192.0.2.1:51820"), rig.now));
  rig.runTo(1s);
  (void)rig.client.takeChanged();
  rig.client.release(rig.now);
  EXPECT_EQ(rig.client.state(), TurnState::releasing);
  // The address and the channels go as soon as release() is called, before the relay has answered.
  EXPECT_TRUE(rig.client.channels().empty());
  EXPECT_FALSE(rig.client.relayedAddress());
  EXPECT_TRUE(rig.client.takeChanged());
  rig.runTo(2s);
  const auto refreshes = rig.relay.sent(method::refresh);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].lifetime, 0u);
  EXPECT_TRUE(refreshes[0].hasIntegrity);
  EXPECT_EQ(rig.client.state(), TurnState::idle);
  EXPECT_EQ(rig.client.deadline(), Clock::time_point::max());

  // Unanswered, the release still ends, after its retransmissions.
  Rig silent;
  silent.client.start(silent.now);
  silent.runTo(1s);
  // More than the seven requests one transaction sends, so none of them is answered.
  silent.relay.script[method::refresh] = std::deque<Fate>(10, Fate::lose);
  silent.client.release(silent.now);
  // Released at 1 s, the transaction gives up 39.5 s later, at 40.5 s.
  silent.runTo(50s);
  EXPECT_EQ(silent.client.state(), TurnState::idle);
  EXPECT_EQ(silent.relay.sent(method::refresh).size(), 7u);
}

TEST(TurnClient, RenewedCredentialsAreUsedFromTheNextRequestOn) {
  Rig rig;
  rig.client.start(rig.now);
  rig.runTo(1s);
  ASSERT_EQ(rig.client.state(), TurnState::allocated);
  // The relay no longer knows the old pair, so a Refresh that still used it would be refused with
  // 401.
  rig.relay.passwords = {{"1700003600:dev", "pass-2"}};
  rig.client.setCredentials({"1700003600:dev", "pass-2"});
  rig.runTo(481s);
  const auto refreshes = rig.relay.sent(method::refresh);
  // A single Refresh is enough: the realm and nonce already learned are used with the new
  // credentials.
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].username, "1700003600:dev");
  EXPECT_EQ(rig.client.state(), TurnState::allocated);
  EXPECT_FALSE(rig.client.failure());

  // A refusal of expired credentials waits for renewed ones, then allocates at once.
  Rig refused;
  refused.relay.passwords = {{"other:dev", "other"}};
  refused.client.start(refused.now);
  refused.runTo(1s);
  ASSERT_EQ(refused.client.state(), TurnState::failed);
  EXPECT_EQ(refused.client.failure()->code, 401);
  refused.relay.passwords = {{"1700003600:dev", "pass-2"}};
  refused.client.setCredentials({"1700003600:dev", "pass-2"});
  EXPECT_LE(refused.client.deadline(), refused.now);
  // The backoff alone would have waited until 5 s, so success by 2 s shows that the new
  // credentials brought the retry forward.
  refused.runTo(2s);
  EXPECT_EQ(refused.client.state(), TurnState::allocated);
}

TEST(TurnClient, ARefreshRefusedKeepsTheAllocationUntilItExpires) {
  Rig rig;
  rig.client.start(rig.now);
  rig.runTo(1s);
  rig.relay.script[method::refresh] = {Fate::forbidden, Fate::forbidden};
  // Between the second refusal at 485 s and the third try at 490 s, so the failure is still on
  // show while the allocation holds.
  rig.runTo(489s);
  EXPECT_EQ(rig.client.state(), TurnState::allocated);
  ASSERT_TRUE(rig.client.failure());
  EXPECT_EQ(rig.client.failure()->code, 403);
  EXPECT_TRUE(rig.client.failure()->message.starts_with("TURN refresh: refused by the relay: 403 Forbidden"));
  rig.runTo(491s);
  // The tries stay 5 s apart after the second refusal too; the allocation runs until 600 s, which
  // leaves room for them.
  EXPECT_EQ(rig.relay.sentAt(method::refresh), (std::vector<milliseconds>{480s, 485s, 490s}));
  EXPECT_FALSE(rig.client.failure());
  // The Refresh granted at 490 s starts a new lifetime of 600 s, and 0.8 of it is 480 s, which
  // gives 970 s.
  EXPECT_EQ(rig.client.deadline(), rig.relay.start + 970s);
}

}  // namespace
}  // namespace korvane::reach
