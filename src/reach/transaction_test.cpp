#include "reach/transaction.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvane::reach {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A TURN request's error answer is the caller's to read (a 401 carries the realm and nonce),
// and an answer of another method under the same id is not taken for it.
TEST(StunTransaction, ErrorAnswersAreResultsAndOtherMethodsAreNot) {
  std::vector<Bytes> sent;
  const TransactionId id = newTransactionId();
  StunTransaction t(allocateRequest(id, nullptr), [&](std::span<const std::uint8_t> b) -> Status {
    sent.emplace_back(b.begin(), b.end());
    return {};
  });
  EXPECT_EQ(t.method(), method::allocate);
  EXPECT_EQ(t.id(), id);
  const StunTransaction::Clock::time_point now{};
  t.start(now);
  t.start(now);  // a second start sends nothing more
  ASSERT_EQ(sent.size(), 1u);

  auto bindingAnswer = StunBuilder(method::binding, StunClass::success, id).finish();
  EXPECT_FALSE(t.receive(*bindingAnswer));
  EXPECT_EQ(t.garbled(), 1);

  auto challenge = StunBuilder(method::allocate, StunClass::error, id)
                       .addErrorCode(401, "Unauthorized")
                       .addText(attr::realm, "korvane")
                       .addText(attr::nonce, "n-1")
                       .finish();
  EXPECT_TRUE(t.receive(*challenge));
  ASSERT_TRUE(t.done());
  ASSERT_TRUE(*t.result());
  const StunMessage& m = **t.result();
  EXPECT_EQ(m.cls, StunClass::error);
  EXPECT_EQ(m.errorCode->code, 401);
  EXPECT_EQ(m.nonce, "n-1");
}

TEST(StunTransaction, WhatCannotBeSentEndsItAtOnce) {
  int sends = 0;
  const auto count = [&](std::span<const std::uint8_t>) -> Status {
    ++sends;
    return {};
  };
  StunTransaction broken(err("stun: channel 0x5000 is not from 0x4000 to 0x4FFF"), count);
  ASSERT_TRUE(broken.done());
  EXPECT_TRUE(broken.result()->error().contains("channel 0x5000"));
  // An answer is not a request to send.
  StunTransaction answer(StunBuilder(method::binding, StunClass::success, {}).finish(), count);
  ASSERT_TRUE(answer.done());
  EXPECT_TRUE(answer.result()->error().contains("not a request"));
  broken.start({});
  answer.start({});
  EXPECT_EQ(sends, 0);
}

TEST(StunTransaction, NamesItsMethodWhenNoAnswerComes) {
  TransactionOptions options;
  options.limit = std::chrono::milliseconds(1000);
  TurnAuth auth{"u", "r", "n", {}};
  StunTransaction t(refreshRequest(newTransactionId(), auth, 0), [](std::span<const std::uint8_t>) -> Status {
    return {};
  }, options);
  const StunTransaction::Clock::time_point start{};
  t.start(start);
  while (!t.done()) t.poll(t.deadline());
  ASSERT_FALSE(*t.result());
  EXPECT_TRUE(t.result()->error().contains("STUN Refresh: no answer to 2 requests in 1000 ms"))
      << t.result()->error().message();
  EXPECT_EQ(stunMethodName(0x0ABC), "method 0x0ABC");
}

}  // namespace
}  // namespace korvane::reach
