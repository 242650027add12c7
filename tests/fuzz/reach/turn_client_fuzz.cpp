// The TURN client driven by arbitrary input: answers a relay might send to its requests (with
// the request's transaction id and, chosen by the input, sealed with the right key so that they
// get past the integrity check), raw datagrams, time passing, and the owner's calls in any
// order, over a datagram transport or a stream that may break (chosen by the first byte).
// Whatever happens, the client stays consistent and never sends without bound.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "reach/stun.h"
#include "reach/turn_client.h"

using namespace korvane;
using namespace korvane::reach;

namespace {

struct Input {
  std::span<const std::uint8_t> rest;
  std::uint8_t byte() {
    if (rest.empty()) return 0;
    const std::uint8_t b = rest.front();
    rest = rest.subspan(1);
    return b;
  }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, rest.size());
    auto out = rest.first(n);
    rest = rest.subspan(n);
    return out;
  }
  TransportAddress address() {
    TransportAddress a;
    a.ipv6 = byte() & 1;
    a.ip[0] = 192;
    a.ip[3] = byte() & 7;  // few distinct peers, so that the same ones come back
    a.port = static_cast<std::uint16_t>(byte() & 3);
    return a;
  }
};

const std::string kUser = "1700000000:fuzz";
const std::string kPass = "pass";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{std::span<const std::uint8_t>(data, size)};
  TurnOptions options;
  options.stream = in.byte() & 1;
  std::vector<std::vector<std::uint8_t>> sent;
  TurnClient::Clock::time_point now{std::chrono::seconds(1000)};
  TurnClient client(
      [&](std::span<const std::uint8_t> b) -> Status {
        sent.emplace_back(b.begin(), b.end());
        return {};
      },
      {kUser, kPass}, options);
  client.onData([](const TransportAddress&, std::span<const std::uint8_t>) {});
  client.start(now);

  for (int op = 0; op < 200 && !in.rest.empty(); ++op) {
    const std::size_t before = sent.size();
    const std::uint8_t what = in.byte();
    switch (what % 5) {
      case 0: {  // an answer to one of the requests sent so far
        if (sent.empty()) break;
        auto request = decodeStun(sent[in.byte() % sent.size()]);
        if (!request) __builtin_trap();  // the client only sends what decodes
        const auto cls = (in.byte() & 1) ? StunClass::success : StunClass::error;
        StunBuilder b(request->method, cls, request->transactionId);
        const std::uint8_t fields = in.byte();
        std::string realm = "r";
        if (cls == StunClass::error) b.addErrorCode(400 + (in.byte() % 100), "x");
        if (fields & 1) {
          realm = std::string(1, static_cast<char>('a' + in.byte() % 3));
          b.addText(attr::realm, realm);
        }
        if (fields & 2) b.addText(attr::nonce, std::string(1, static_cast<char>('a' + in.byte() % 3)));
        if (fields & 4) b.addXorAddress(attr::xorRelayedAddress, in.address());
        if (fields & 8) b.addXorAddress(attr::xorMappedAddress, in.address());
        if (fields & 16) b.addU32(attr::lifetime, in.byte() * 10u);
        if (fields & 32) b.add(0x0031, in.bytes(4));
        const auto key = longTermKey(kUser, request->realm.value_or(realm), kPass);
        auto answer = b.finish((fields & 64) ? std::span<const std::uint8_t>(key) : std::span<const std::uint8_t>{},
                               (fields & 128) != 0);
        if (answer) client.receive(*answer, now);
        break;
      }
      case 1: {  // a raw datagram
        const auto raw = in.bytes(in.byte());
        client.receive(raw, now);
        break;
      }
      case 2: {  // time passes
        const auto step = std::chrono::milliseconds(in.byte()) * (1 + in.byte() % 64) * 16;
        now += step;
        if (client.deadline() <= now) client.poll(now);
        break;
      }
      case 3: {  // the owner's calls
        const std::uint8_t call = in.byte();
        if (call % 7 == 6) {
          client.transportLost("gone", now);
          if (client.state() == TurnState::allocated || client.relayedAddress()) __builtin_trap();
        } else if (call % 6 == 0) {
          std::vector<TransportAddress> peers;
          for (int i = in.byte() % 6; i > 0; --i) peers.push_back(in.address());
          client.setPeers(peers, now);
        } else if (call % 6 == 1) {
          (void)client.bind(in.address(), now);
        } else if (call % 6 == 2) {
          client.unbind(in.address(), now);
        } else if (call % 6 == 3) {
          client.setCredentials({kUser, kPass});
        } else if (call % 6 == 4) {
          client.release(now);
        } else {
          client.start(now);
        }
        break;
      }
      default:  // the owner waking at the deadline
        if (client.deadline() != TurnClient::Clock::time_point::max()) {
          now = std::max(now, client.deadline());
          client.poll(now);
        }
        break;
    }
    // One event never makes a storm: at most a request per channel (64 peers here), a few for
    // the permissions and one for the allocation.
    if (sent.size() - before > 80) __builtin_trap();
    if (client.state() == TurnState::allocated && !client.relayedAddress()) __builtin_trap();
    std::uint32_t last = 0;
    for (const auto& c : client.channels()) {
      if (c.channel < kFirstChannel || c.channel > kLastChannel || c.channel <= last) __builtin_trap();
      last = c.channel;
    }
    if (sent.size() > 4096) sent.erase(sent.begin(), sent.begin() + 2048);
  }
  return 0;
}
