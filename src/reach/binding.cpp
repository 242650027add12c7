/*
 * Turns the end of the underlying STUN transaction into one final value, the mapped address as
 * text or an error. settle() runs in the constructor and after each poll and receive, and the
 * first result it stores stays.
 */
#include "reach/binding.h"

#include "reach/wire.h"

namespace korvane::reach {

BindingTransaction::BindingTransaction(Send send, TransactionOptions options, TransactionId id)
    : t_(bindingRequest(id), std::move(send), options) {
  settle();
}

void BindingTransaction::settle() {
  if (result_ || !t_.done()) return;
  const auto& r = *t_.result();
  if (!r) {
    result_ = err(r.error());
    return;
  }
  const StunMessage& m = *r;
  if (m.cls == StunClass::error) {
    std::string text = "STUN Binding refused";
    if (m.errorCode) {
      text += ": " + std::to_string(m.errorCode->code);
      if (!m.errorCode->reason.empty()) text += " " + m.errorCode->reason;
    }
    result_ = err(text);
    return;
  }
  // Checked before the address: an answer with a usable mapped address still fails if it also
  // carries an attribute such as 0x0031.
  if (!m.unknownRequired.empty()) {
    std::string list;
    for (auto t : m.unknownRequired) list += (list.empty() ? "" : ", ") + wire::hex16(t);
    result_ = err("STUN Binding: the answer carries attributes this client does not know (" + list + ")");
    return;
  }
  // Servers of the older protocol answer with MAPPED-ADDRESS alone.
  const auto& mapped = m.xorMappedAddress ? m.xorMappedAddress : m.mappedAddress;
  if (!mapped) {
    result_ = err("STUN Binding: the answer carries no mapped address");
    return;
  }
  result_ = mapped->text();
}

}  // namespace korvane::reach
