// One STUN Binding transaction: asks a server which public address and port it sees this
// socket's datagrams come from. It owns no socket and no clock: the caller hands it a send
// function, feeds it the STUN messages that arrive, and calls poll() by the deadline() it
// names, so it runs on the engine's shared UDP socket as well as on any other transport.
// Retransmits on the standard schedule (RTO 500 ms doubling, 7 requests, a last wait of 16
// RTO), cut short by the caller's overall limit. Not thread-safe: one owner drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "reach/stun.h"

namespace korvane::reach {

struct BindingOptions {
  std::chrono::milliseconds rto{500};  // first retransmission time-out, doubled after each request
  int requests = 7;                    // requests sent in all (Rc)
  int lastWait = 16;                   // after the last request, wait this many RTOs (Rm)
  std::chrono::milliseconds limit{39'500};  // the whole transaction ends by then at the latest
  // A reliable transport (TCP) sends the request once and waits out the limit.
  bool reliable = false;
};

class BindingTransaction {
 public:
  using Clock = std::chrono::steady_clock;
  // Sends one datagram to the server. A failure is remembered and the schedule goes on (the
  // network may come back); it is named in the error should no answer come.
  using Send = std::function<Status(std::span<const std::uint8_t>)>;

  explicit BindingTransaction(Send send, BindingOptions options = {}, TransactionId id = newTransactionId());

  // Sends the first request.
  void start(Clock::time_point now);
  // Sends what is due by `now`, or ends the transaction once its time is spent.
  void poll(Clock::time_point now);
  // Offers one datagram received from the server (the caller sorts by sender: an answer from
  // elsewhere is not the server's word). True when it was this transaction's answer (which
  // ends it); false for anything else, a garbled answer included, which is dropped as if lost.
  bool receive(std::span<const std::uint8_t> datagram);

  bool done() const { return result_.has_value(); }
  // When poll() needs calling next (meaningless once done).
  Clock::time_point deadline() const;
  // Once done: the mapped address as "ip:port" ("[v6]:port"), or why there is none.
  const std::optional<Result<std::string>>& result() const { return result_; }
  const TransactionId& id() const { return id_; }
  int requestsSent() const { return sent_; }
  // Datagrams offered that looked like an answer to this transaction but could not be read.
  int garbled() const { return garbled_; }

 private:
  void sendRequest();
  void finish(Result<std::string> r) { result_ = std::move(r); }

  Send send_;
  BindingOptions options_;
  TransactionId id_;
  std::vector<std::uint8_t> request_;
  Clock::time_point start_{};
  Clock::time_point nextSend_{};
  Clock::time_point end_{};
  std::chrono::milliseconds interval_{};
  int sent_ = 0;
  int garbled_ = 0;
  std::optional<Error> sendError_;
  std::optional<Result<std::string>> result_;
};

}  // namespace korvane::reach
