/*
 * Runs one STUN request to its end: an answer, a timeout or a request that could not be used. The
 * caller supplies the clock and the datagrams: start() sends first, poll() resends and gives up as
 * time passes, deadline() tells when to poll next, and receive() takes what arrives. All of them
 * work towards one result, and once it is set they change nothing more.
 */
#include "reach/transaction.h"

#include <algorithm>

#include "reach/wire.h"

namespace korvane::reach {

std::string stunMethodName(std::uint16_t m) {
  switch (m) {
    case method::binding: return "Binding";
    case method::allocate: return "Allocate";
    case method::refresh: return "Refresh";
    case method::send: return "Send";
    case method::data: return "Data";
    case method::createPermission: return "CreatePermission";
    case method::channelBind: return "ChannelBind";
    default: return "method " + wire::hex16(m);
  }
}

StunTransaction::StunTransaction(Result<std::vector<std::uint8_t>> request, Send send, TransactionOptions options)
    : send_(std::move(send)), options_(options) {
  options_.requests = std::max(options_.requests, 1);
  if (!request) {
    result_ = err(request.error());
    return;
  }
  auto m = decodeStun(*request);
  if (!m || m->cls != StunClass::request) {
    result_ = err("STUN: not a request to send" + (m ? std::string() : ": " + m.error().message()));
    return;
  }
  id_ = m->transactionId;
  method_ = m->method;
  request_ = std::move(*request);
}

void StunTransaction::start(Clock::time_point now) {
  if (done() || sent_ > 0) return;
  start_ = now;
  interval_ = options_.rto;
  if (options_.reliable) {
    end_ = now + options_.limit;
  } else {
    // The last request goes out after RTO * (2^(Rc-1) - 1); then Rm RTOs of waiting.
    auto total = std::chrono::milliseconds(0);
    // With an RTO of 500 ms, 4 requests and a last wait of 16 RTOs, total is 500 + 1000 + 2000 =
    // 3500 ms and the end comes at 3500 + 8000 = 11500 ms, unless the limit is lower.
    auto step = options_.rto;
    for (int i = 1; i < options_.requests; ++i, step *= 2) total += step;
    end_ = now + std::min(total + options_.rto * options_.lastWait, options_.limit);
  }
  sendRequest();
  nextSend_ = now + interval_;
}

void StunTransaction::sendRequest() {
  // A failed send counts as an attempt and doesn't end the transaction, since a later one may get
  // through. The latest error is kept for the timeout's text.
  ++sent_;
  if (auto s = send_(request_); !s) sendError_ = s.error();
}

void StunTransaction::poll(Clock::time_point now) {
  if (done() || sent_ == 0) return;  // not started
  // Times advance from the schedule and not from now, so a late poll sends each request it missed.
  // An RTO of 500 ms gives sends at 0, 500, 1500 and 3500 ms.
  while (!options_.reliable && sent_ < options_.requests && nextSend_ <= now && nextSend_ < end_) {
    sendRequest();
    interval_ *= 2;
    nextSend_ += interval_;
  }
  if (now >= end_) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
    std::string text = "STUN " + stunMethodName(method_) + ": no answer to " + std::to_string(sent_) +
                       (sent_ == 1 ? " request" : " requests") + " in " + std::to_string(ms) + " ms";
    if (sendError_) text += " (sending failed: " + sendError_->message() + ")";
    result_ = err(text);
  }
}

StunTransaction::Clock::time_point StunTransaction::deadline() const {
  if (options_.reliable || sent_ >= options_.requests) return end_;
  return std::min(nextSend_, end_);
}

bool StunTransaction::receive(std::span<const std::uint8_t> datagram) {
  if (done() || sent_ == 0) return false;
  // Only what carries this transaction's id is ours to judge; anything else is left alone.
  if (datagram.size() < kStunHeaderSize || !std::equal(id_.begin(), id_.end(), datagram.begin() + 8)) return false;
  auto m = decodeStun(datagram);
  // An unusable answer is counted but leaves the transaction open, so a proper one can still
  // arrive before the end.
  if (!m || m->method != method_ || !m->isResponse()) {
    ++garbled_;
    return false;
  }
  result_ = std::move(*m);
  return true;
}

}  // namespace korvane::reach
