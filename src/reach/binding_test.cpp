/*
 * Tests BindingTransaction against a scripted server on a pretend clock, so a schedule of 39.5
 * seconds runs without waiting. FakeServer's sender records when each request goes out and queues
 * an answer as the script says; run() then delivers queued answers or moves the clock to the next
 * deadline until the transaction is done. The sender reads the same clock variable through a
 * pointer, so time moves only where the driver changes it.
 */
#include "reach/binding.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace korvane::reach {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = BindingTransaction::Clock;
using std::chrono::milliseconds;

// A STUN server on a pretend network: for each request, in turn, the script says whether it
// answers, is lost, or answers with damaged bytes; answers arrive when the test delivers them.
class FakeServer {
 public:
  enum class Fate { answer, lose, garble, refuse, wrongId, mappedOnly, unknownAttribute, sendFails };

  FakeServer(std::vector<Fate> script, std::string mapped = "203.0.113.9:40001")
      : script_(std::move(script)), mapped_(*parseTransportAddress(mapped)) {}

  // The clock is read through the pointer at each send, so that variable and this server must stay
  // alive as long as the transaction may send.
  BindingTransaction::Send sender(const Clock::time_point* now) {
    return [this, now](std::span<const std::uint8_t> bytes) -> Status {
      // Recorded before the fate is looked at, so failed and lost sends count in the schedule too.
      sentAt.push_back(std::chrono::duration_cast<milliseconds>(*now - start).count());
      // Past the end of the script each request is lost, so an empty script is a silent server.
      const Fate fate = next_ < script_.size() ? script_[next_] : Fate::lose;
      ++next_;
      if (fate == Fate::sendFails) return err("network is unreachable");
      auto m = decodeStun(bytes);
      EXPECT_TRUE(m && m->method == method::binding && m->cls == StunClass::request && m->fingerprinted);
      if (!m || fate == Fate::lose) return {};
      answers.push_back(answer(fate, m->transactionId));
      return {};
    };
  }

  Clock::time_point start{};
  std::vector<std::int64_t> sentAt;  // ms after start
  std::deque<Bytes> answers;

 private:
  Bytes answer(Fate fate, TransactionId id) {
    // The id changes before the message is built, so the fingerprint matches and only the id is
    // wrong.
    if (fate == Fate::wrongId) id[0] ^= 1;
    StunBuilder b(method::binding, fate == Fate::refuse ? StunClass::error : StunClass::success, id);
    if (fate == Fate::refuse) {
      b.addErrorCode(400, "Bad Request");
    } else if (fate == Fate::mappedOnly) {
      b.addAddress(attr::mappedAddress, mapped_);
    } else {
      b.addXorAddress(attr::xorMappedAddress, mapped_);
    }
    // STUN attribute types below 0x8000 must be understood by the receiver, so this one ends the
    // transaction although the mapped address is present.
    if (fate == Fate::unknownAttribute) b.add(0x0031, Bytes{0, 0, 0, 0});
    Bytes out = *b.finish({}, true);
    if (fate == Fate::garble) out[out.size() - 1] ^= 0xFF;  // the fingerprint no longer matches
    return out;
  }

  std::vector<Fate> script_;
  std::size_t next_ = 0;
  TransportAddress mapped_;
};

// Drives the transaction the way its owner would: deliver what arrived, otherwise sleep to
// the next deadline. Returns the transaction's result and the time it took.
struct Outcome {
  Result<std::string> result;
  std::int64_t elapsed;  // ms
};

Outcome run(FakeServer& server, TransactionOptions options = {}) {
  Clock::time_point now{std::chrono::seconds(1000)};
  server.start = now;
  BindingTransaction t(server.sender(&now), options);
  t.start(now);
  // The step limit makes a transaction that never ends fail the check below instead of hanging the
  // test.
  for (int step = 0; step < 1000 && !t.done(); ++step) {
    if (!server.answers.empty()) {
      Bytes a = std::move(server.answers.front());
      server.answers.pop_front();
      now += milliseconds(20);  // the round trip
      t.receive(a);
      continue;
    }
    // Nothing is waiting to be delivered, so time jumps straight to the deadline, where poll
    // either sends again or gives up.
    now = t.deadline();
    t.poll(now);
  }
  EXPECT_TRUE(t.done());
  return {t.result().value_or(err("not done")), std::chrono::duration_cast<milliseconds>(now - server.start).count()};
}

using Fate = FakeServer::Fate;

TEST(Binding, AnswerGivesTheMappedAddress) {
  FakeServer server({Fate::answer});
  auto o = run(server);
  ASSERT_TRUE(o.result) << o.result.error().message();
  EXPECT_EQ(*o.result, "203.0.113.9:40001");
  EXPECT_EQ(server.sentAt, std::vector<std::int64_t>{0});

  FakeServer six({Fate::answer}, "[2001:db8::42]:3478");
  EXPECT_EQ(run(six).result.value_or(""), "[2001:db8::42]:3478");
}

TEST(Binding, LostRequestsAreSentAgainOnTheStandardSchedule) {
  FakeServer server({Fate::lose, Fate::lose, Fate::lose, Fate::answer});
  auto o = run(server);
  ASSERT_TRUE(o.result) << o.result.error().message();
  // The waits double: 500, 1000 and 2000 ms add up to 3500.
  EXPECT_EQ(server.sentAt, (std::vector<std::int64_t>{0, 500, 1500, 3500}));
}

TEST(Binding, SilenceEndsAfterSevenRequestsAndTheLastWait) {
  FakeServer server({});
  auto o = run(server);
  ASSERT_FALSE(o.result);
  // Six doubling waits from 500 to 16000 ms put the seventh request at 31500; a last wait of 8000
  // ms ends it at 39500.
  EXPECT_EQ(server.sentAt, (std::vector<std::int64_t>{0, 500, 1500, 3500, 7500, 15500, 31500}));
  EXPECT_EQ(o.elapsed, 39500);
  EXPECT_TRUE(o.result.error().contains("STUN Binding: no answer to 7 requests in 39500 ms"))
      << o.result.error().message();
}

TEST(Binding, TheCallersLimitCutsTheScheduleShort) {
  FakeServer server({});
  TransactionOptions options;
  options.limit = milliseconds(2000);
  auto o = run(server, options);
  ASSERT_FALSE(o.result);
  // The fourth request would be due at 3500 ms, past the limit, so the transaction ends at 2000
  // with three sent.
  EXPECT_EQ(server.sentAt, (std::vector<std::int64_t>{0, 500, 1500}));
  EXPECT_EQ(o.elapsed, 2000);
}

// Driven by hand instead of through run(), because the return value of receive() and the garbled
// count are checked between datagrams.
TEST(Binding, GarbledAndStrayAnswersAreDroppedAsIfLost) {
  FakeServer server({Fate::garble, Fate::wrongId, Fate::answer});
  Clock::time_point now{};
  server.start = now;
  BindingTransaction t(server.sender(&now));
  t.start(now);
  ASSERT_EQ(server.answers.size(), 1u);
  EXPECT_FALSE(t.receive(server.answers.front()));
  EXPECT_EQ(t.garbled(), 1);
  EXPECT_FALSE(t.done());
  server.answers.clear();
  now = t.deadline();
  t.poll(now);
  ASSERT_EQ(server.answers.size(), 1u);
  EXPECT_FALSE(t.receive(server.answers.front()));  // another transaction's id: not ours
  EXPECT_EQ(t.garbled(), 1);
  server.answers.clear();
  now = t.deadline();
  t.poll(now);
  ASSERT_EQ(server.answers.size(), 1u);
  EXPECT_TRUE(t.receive(server.answers.front()));
  ASSERT_TRUE(t.done());
  EXPECT_EQ(t.result()->value_or(""), "203.0.113.9:40001");
  // A late duplicate changes nothing.
  EXPECT_FALSE(t.receive(server.answers.front()));
  // Nor does anything that is not STUN at all.
  EXPECT_FALSE(t.receive(Bytes{4, 0, 0, 0}));
}

// Seven scripted send failures match the seven requests of the schedule: a failing send does not
// end the transaction early, and its reason appears in the final error.
TEST(Binding, AnswersThatEndItWithoutAnAddress) {
  struct Case {
    std::string name;
    std::vector<Fate> script;
    std::string result;
  } cases[] = {
      {"refused", {Fate::refuse}, "STUN Binding refused: 400 Bad Request"},
      {"unknown required attribute", {Fate::unknownAttribute}, "attributes this client does not know (0x0031)"},
      {"sending fails throughout", std::vector<Fate>(7, Fate::sendFails),
       "no answer to 7 requests in 39500 ms (sending failed: network is unreachable)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.script);
    auto o = run(server);
    ASSERT_FALSE(o.result);
    EXPECT_TRUE(o.result.error().contains(c.result)) << o.result.error().message();
  }
}

TEST(Binding, OlderServersAnswerWithMappedAddress) {
  FakeServer server({Fate::mappedOnly});
  EXPECT_EQ(run(server).result.value_or(""), "203.0.113.9:40001");
}

TEST(Binding, SendFailureThenAnswer) {
  FakeServer server({Fate::sendFails, Fate::answer});
  auto o = run(server);
  EXPECT_EQ(o.result.value_or(""), "203.0.113.9:40001");
  EXPECT_EQ(server.sentAt, (std::vector<std::int64_t>{0, 500}));
}

TEST(Binding, OverAReliableTransportTheRequestGoesOnce) {
  FakeServer server({});
  TransactionOptions options;
  options.reliable = true;
  options.limit = milliseconds(5000);
  auto o = run(server, options);
  ASSERT_FALSE(o.result);
  // With reliable set nothing is sent again; the transaction just waits out the 5000 ms limit.
  EXPECT_EQ(server.sentAt, std::vector<std::int64_t>{0});
  EXPECT_EQ(o.elapsed, 5000);
  EXPECT_TRUE(o.result.error().contains("no answer to 1 request in 5000 ms"));
}

}  // namespace
}  // namespace korvane::reach
