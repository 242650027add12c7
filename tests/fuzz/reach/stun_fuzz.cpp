// Arbitrary bytes as a STUN server or relay might send them: the datagram sorting of the
// shared socket, the STUN decoder (with integrity checked against a fixed key and what it
// decodes written out again), ChannelData over datagrams and streams, cutting frames from a
// stream, and the Binding transaction offered the bytes as its answer.
#include <cstdint>
#include <span>
#include <vector>

#include "reach/binding.h"
#include "reach/channel_data.h"
#include "reach/classify.h"
#include "reach/stun.h"

using namespace korvane;
using namespace korvane::reach;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const DatagramKind kind = classifyDatagram(in);

  auto m = decodeStun(in);
  // The sorting and the decoder agree on what is STUN at all.
  if (m && kind != DatagramKind::stun) __builtin_trap();
  if (m) {
    static const std::uint8_t key[] = {'k', 'e', 'y'};
    (void)verifyIntegrity(*m, key);
    // What was understood can be written again and reads back the same.
    StunBuilder b(m->method, m->cls, m->transactionId);
    if (m->xorMappedAddress) b.addXorAddress(attr::xorMappedAddress, *m->xorMappedAddress);
    if (m->mappedAddress) b.addAddress(attr::mappedAddress, *m->mappedAddress);
    for (const auto& p : m->xorPeerAddresses) b.addXorAddress(attr::xorPeerAddress, p);
    if (m->username) b.addText(attr::username, *m->username);
    if (m->errorCode) b.addErrorCode(m->errorCode->code, m->errorCode->reason);
    if (m->data) b.add(attr::data, *m->data);
    auto again = b.finish(key, true);
    // Only a message near the size limit may lack room for the integrity and fingerprint added.
    if (!again) {
      if (size < 65000) __builtin_trap();
      return 0;
    }
    auto back = decodeStun(*again);
    if (!back || back->method != m->method || back->cls != m->cls || back->xorMappedAddress != m->xorMappedAddress ||
        back->mappedAddress != m->mappedAddress || back->xorPeerAddresses != m->xorPeerAddresses ||
        back->username != m->username || back->data != m->data || !verifyIntegrity(*back, key)) {
      __builtin_trap();
    }

    // Offered as the answer to a Binding transaction with the same id.
    BindingTransaction t([](std::span<const std::uint8_t>) -> Status { return {}; }, {}, m->transactionId);
    t.start(BindingTransaction::Clock::time_point{});
    t.receive(in);
  }

  for (bool stream : {false, true}) {
    auto c = parseChannelData(in, stream);
    if (!c) continue;
    if (!stream && kind != DatagramKind::channelData) __builtin_trap();
    auto again = encodeChannelData(c->channel, c->data, stream);
    if (!again || parseChannelData(*again, stream)->data.size() != c->data.size()) __builtin_trap();
  }

  // A stream made of these bytes: frames are cut until it runs out or goes out of step.
  std::span<const std::uint8_t> rest = in;
  for (int i = 0; i < 64 && !rest.empty(); ++i) {
    auto n = streamFrameSize(rest);
    if (!n || !*n || **n > rest.size()) break;
    rest = rest.subspan(**n);
  }
  return 0;
}
