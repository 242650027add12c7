// Arbitrary datagrams into an engine that has a key, a peer and a session, as if they came
// from the network. The first input byte steers: bit 0 gives handshake-sized messages a
// valid mac1 so parsing gets past it, bit 1 puts the engine under load, bit 2 aims the
// datagram as plaintext sealed into a valid transport message of the live session, so the
// inner-packet checks see it, bit 3 wraps the datagram as ChannelData on the channel the
// source relays, so it is unwrapped and the answers wrapped.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/cookie.h"
#include "engine/crypto.h"
#include "engine/engine.h"
#include "engine/messages.h"
#include "engine/noise.h"
#include "engine/tun/memory_tun.h"
#include "engine/uapi.h"

using namespace korvane;
using namespace korvane::engine;

namespace {

// Keeps what the engine sends; there is nothing to receive (the fuzzer feeds datagrams).
struct CaptureBind : Bind {
  std::mutex* mu;
  std::vector<std::vector<std::uint8_t>>* sink;
  std::uint16_t port() const override { return 51820; }
  std::size_t socketCount() const override { return 0; }
  Result<std::size_t> receive(std::size_t, std::span<ReceivedDatagram>) override { return err("none"); }
  Status send(std::span<OutgoingDatagram> d) override {
    std::lock_guard l(*mu);
    for (auto& x : d) {
      if (sink->size() < 16) sink->emplace_back(x.data.begin(), x.data.end());
      x.sent = true;
    }
    return {};
  }
  Status setMark(std::uint32_t) override { return {}; }
  void close() override {}
};

Key fixedKey(std::uint8_t seed) {
  Key k;
  for (int i = 0; i < 32; ++i) k[i] = std::uint8_t(seed + i * 3);
  return k;
}

struct Fixture {
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> sent;
  std::shared_ptr<MemoryTun> tun = std::make_shared<MemoryTun>();
  std::unique_ptr<Engine> engine;
  StaticIdentity self{fixedKey(1), {}, true};
  StaticIdentity peer{fixedKey(2), {}, true};
  Endpoint source = *parseEndpoint("192.0.2.7:51820");
  std::uint32_t sessionIndex = 0;
  SessionKeys keys;
  std::uint64_t counter = 0;

  Fixture() {
    EngineOptions options;
    options.bind = [this](std::uint16_t) -> Result<std::unique_ptr<Bind>> {
      auto b = std::make_unique<CaptureBind>();
      b->mu = &mu;
      b->sink = &sent;
      return std::unique_ptr<Bind>(std::move(b));
    };
    options.log = [](std::string_view) {};
    engine = Engine::create(tun, options);
    self.publicKey = derivePublicKey(self.privateKey);
    peer.publicKey = derivePublicKey(peer.privateKey);
    engine->set("private_key=" + keyHex(self.privateKey) + "\npublic_key=" + keyHex(peer.publicKey) +
                "\nallowed_ip=10.0.0.0/24\nallowed_ip=fd00::/64\n");
    engine->up();
    // A real handshake with the peer gives a session whose keys the fuzzer can use.
    Handshake hs;
    std::vector<std::uint8_t> init(kInitiationSize);
    createInitiation(init.data(), hs, peer, self.publicKey, 42, systemNow());
    CookieGenerator macs;
    macs.init(self.publicKey);
    macs.addMacs(init.data(), kInitiationMac1, systemNow());
    engine->receiveDatagram(init, source);
    std::lock_guard l(mu);
    for (auto& m : sent) {
      if (m.size() == kResponseSize && consumeResponse(m.data(), hs, peer, self.publicKey, Key{}, keys))
        sessionIndex = getLe32(m.data() + 4);
    }
    if (!sessionIndex) std::abort();  // the fixture itself is broken
    // The source is also a relay: ChannelData from it on kChannel is the peer's.
    if (!engine->setRelayChannels({{source, kChannel, *parseEndpoint("192.0.2.8:40000")}})) std::abort();
    engine->setStunHandler([this](std::span<const std::uint8_t> m, const Endpoint&) {
      for (auto b : m) stunBytes += b;  // touched, so a bad span shows
    });
  }
  static constexpr std::uint16_t kChannel = 0x4001;
  unsigned stunBytes = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Fixture& f = fixture();
  std::uint8_t flags = data[0];
  std::vector<std::uint8_t> msg(data + 1, data + size);
  if ((flags & 1) && (msg.size() == kInitiationSize || msg.size() == kResponseSize)) {
    CookieGenerator macs;
    macs.init(f.self.publicKey);
    macs.addMacs(msg.data(), msg.size() == kInitiationSize ? kInitiationMac1 : kResponseMac1, systemNow());
  }
  if (flags & 4) {
    std::vector<std::uint8_t> sealed(kTransportHeaderSize + msg.size() + kTagSize);
    sealed[0] = kTransport;
    putLe32(sealed.data() + 4, f.sessionIndex);
    putLe64(sealed.data() + 8, f.counter);
    aeadSeal(sealed.data() + kTransportHeaderSize, f.keys.send, f.counter, msg, {});
    ++f.counter;
    msg = std::move(sealed);
  }
  if ((flags & 8) && msg.size() <= 0xFFFF) {
    std::vector<std::uint8_t> wrapped{std::uint8_t(Fixture::kChannel >> 8), std::uint8_t(Fixture::kChannel),
                                      std::uint8_t(msg.size() >> 8), std::uint8_t(msg.size())};
    wrapped.insert(wrapped.end(), msg.begin(), msg.end());
    msg = std::move(wrapped);
  }
  f.engine->forceUnderLoad(flags & 2);
  f.engine->receiveDatagram(msg, f.source);
  while (f.tun->takeWritten(std::chrono::milliseconds(0))) {
  }
  std::lock_guard l(f.mu);
  f.sent.clear();
  return 0;
}
