// One STUN request and its answer over an unreliable or a reliable transport: the request is
// sent again on the standard schedule (RTO 500 ms doubling, 7 requests, a last wait of 16 RTO),
// cut short by the caller's overall limit, until an answer with its transaction id comes. It
// owns no socket and no clock: the caller hands it a send function, offers it the STUN
// messages that arrive from the server, and calls poll() by the deadline() it names, so it
// runs on the engine's shared UDP socket as well as on a TCP stream to a relay. Not
// thread-safe: one owner drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "reach/stun.h"

namespace korvane::reach {

struct TransactionOptions {
  std::chrono::milliseconds rto{500};  // first retransmission time-out, doubled after each request
  int requests = 7;                    // requests sent in all (Rc)
  int lastWait = 16;                   // after the last request, wait this many RTOs (Rm)
  std::chrono::milliseconds limit{39'500};  // the whole transaction ends by then at the latest
  // A reliable transport (TCP) sends the request once and waits out the limit.
  bool reliable = false;
};

// "Binding", "Allocate", ... or "method 0x0ABC".
std::string stunMethodName(std::uint16_t method);

class StunTransaction {
 public:
  using Clock = std::chrono::steady_clock;
  // Sends one datagram (or writes one frame) to the server. A failure is remembered and the
  // schedule goes on (the network may come back); it is named in the error should no answer
  // come.
  using Send = std::function<Status(std::span<const std::uint8_t>)>;

  // `request` is a whole request as built by the stun.h functions; its id and method are what
  // an answer must carry. A request that could not be built ends the transaction at once.
  StunTransaction(Result<std::vector<std::uint8_t>> request, Send send, TransactionOptions options = {});

  // Sends the first request.
  void start(Clock::time_point now);
  // Sends what is due by `now`, or ends the transaction once its time is spent.
  void poll(Clock::time_point now);
  // Offers one datagram (or frame) received from the server (the caller sorts by sender: an
  // answer from elsewhere is not the server's word). True when it was this transaction's
  // answer, which ends it; false for anything else, a garbled answer included, which is
  // dropped as if lost.
  bool receive(std::span<const std::uint8_t> datagram);

  bool done() const { return result_.has_value(); }
  // When poll() needs calling next (meaningless once done).
  Clock::time_point deadline() const;
  // Once done: the answer, a success or an error response (a 401 brings the realm and nonce),
  // or why none came.
  const std::optional<Result<StunMessage>>& result() const { return result_; }
  const TransactionId& id() const { return id_; }
  std::uint16_t method() const { return method_; }
  int requestsSent() const { return sent_; }
  // Datagrams offered that carried this transaction's id but could not be read as its answer.
  int garbled() const { return garbled_; }

 private:
  void sendRequest();

  Send send_;
  TransactionOptions options_;
  TransactionId id_{};
  std::uint16_t method_ = 0;
  std::vector<std::uint8_t> request_;
  Clock::time_point start_{};
  Clock::time_point nextSend_{};
  Clock::time_point end_{};
  std::chrono::milliseconds interval_{};
  int sent_ = 0;
  int garbled_ = 0;
  std::optional<Error> sendError_;
  std::optional<Result<StunMessage>> result_;
};

}  // namespace korvane::reach
