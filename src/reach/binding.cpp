#include "reach/binding.h"

#include <algorithm>

#include "reach/wire.h"

namespace korvane::reach {

BindingTransaction::BindingTransaction(Send send, BindingOptions options, TransactionId id)
    : send_(std::move(send)), options_(options), id_(id) {
  options_.requests = std::max(options_.requests, 1);
  auto request = bindingRequest(id_);
  // A Binding request has no variable part, so building it cannot fail; should it ever, the
  // transaction ends with that reason instead of sending something broken.
  if (!request) {
    finish(err(request.error()));
  } else {
    request_ = std::move(*request);
  }
}

void BindingTransaction::start(Clock::time_point now) {
  if (done()) return;
  start_ = now;
  interval_ = options_.rto;
  if (options_.reliable) {
    end_ = now + options_.limit;
  } else {
    // The last request goes out after RTO * (2^(Rc-1) - 1); then Rm RTOs of waiting.
    auto total = std::chrono::milliseconds(0);
    auto step = options_.rto;
    for (int i = 1; i < options_.requests; ++i, step *= 2) total += step;
    end_ = now + std::min(total + options_.rto * options_.lastWait, options_.limit);
  }
  sendRequest();
  nextSend_ = now + interval_;
}

void BindingTransaction::sendRequest() {
  ++sent_;
  if (auto s = send_(request_); !s) sendError_ = s.error();
}

void BindingTransaction::poll(Clock::time_point now) {
  if (done() || sent_ == 0) return;  // not started
  while (!options_.reliable && sent_ < options_.requests && nextSend_ <= now && nextSend_ < end_) {
    sendRequest();
    interval_ *= 2;
    nextSend_ += interval_;
  }
  if (now >= end_) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
    std::string text = "STUN binding: no answer to " + std::to_string(sent_) +
                       (sent_ == 1 ? " request" : " requests") + " in " + std::to_string(ms) + " ms";
    if (sendError_) text += " (sending failed: " + sendError_->message() + ")";
    finish(err(text));
  }
}

BindingTransaction::Clock::time_point BindingTransaction::deadline() const {
  if (options_.reliable || sent_ >= options_.requests) return end_;
  return std::min(nextSend_, end_);
}

bool BindingTransaction::receive(std::span<const std::uint8_t> datagram) {
  if (done() || sent_ == 0) return false;
  // Only what carries this transaction's id is ours to judge; anything else is left alone.
  if (datagram.size() < kStunHeaderSize || !std::equal(id_.begin(), id_.end(), datagram.begin() + 8)) return false;
  auto m = decodeStun(datagram);
  if (!m || m->method != method::binding || !m->isResponse()) {
    ++garbled_;
    return false;
  }
  if (m->cls == StunClass::error) {
    std::string text = "STUN binding refused";
    if (m->errorCode) {
      text += ": " + std::to_string(m->errorCode->code);
      if (!m->errorCode->reason.empty()) text += " " + m->errorCode->reason;
    }
    finish(err(text));
    return true;
  }
  if (!m->unknownRequired.empty()) {
    std::string list;
    for (auto t : m->unknownRequired) list += (list.empty() ? "" : ", ") + wire::hex16(t);
    finish(err("STUN binding: the answer carries attributes this client does not know (" + list + ")"));
    return true;
  }
  // Servers of the older protocol answer with MAPPED-ADDRESS alone.
  const auto& mapped = m->xorMappedAddress ? m->xorMappedAddress : m->mappedAddress;
  if (!mapped) {
    finish(err("STUN binding: the answer carries no mapped address"));
    return true;
  }
  finish(mapped->text());
  return true;
}

}  // namespace korvane::reach
