// A STUN Binding transaction: asks a server which public address and port it sees this
// socket's datagrams come from, as "ip:port" text. The retransmission and the transport are
// StunTransaction's (transaction.h). Not thread-safe: one owner drives it.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "reach/transaction.h"

namespace korvane::reach {

class BindingTransaction {
 public:
  using Clock = StunTransaction::Clock;
  using Send = StunTransaction::Send;

  explicit BindingTransaction(Send send, TransactionOptions options = {}, TransactionId id = newTransactionId());

  void start(Clock::time_point now) { t_.start(now); }
  void poll(Clock::time_point now) {
    t_.poll(now);
    settle();
  }
  // As StunTransaction::receive.
  bool receive(std::span<const std::uint8_t> datagram) {
    const bool ours = t_.receive(datagram);
    settle();
    return ours;
  }

  bool done() const { return result_.has_value(); }
  Clock::time_point deadline() const { return t_.deadline(); }
  // Once done: the mapped address as "ip:port" ("[v6]:port"), or why there is none.
  const std::optional<Result<std::string>>& result() const { return result_; }
  const TransactionId& id() const { return t_.id(); }
  int requestsSent() const { return t_.requestsSent(); }
  int garbled() const { return t_.garbled(); }

 private:
  void settle();

  StunTransaction t_;
  std::optional<Result<std::string>> result_;
};

}  // namespace korvane::reach
