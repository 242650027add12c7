// The engine of this build (src/engine) behind the driver's backend seam.
#include <algorithm>
#include <vector>

#include "base/encoding.h"
#include "engine/engine.h"
#include "wg/backend.h"
#include "wg/uapi.h"

namespace korvane::wg {
namespace {

// setCandidates passes each peer's endpoints on without counting them, so the driver's limit has
// to fit the engine's; raising it beyond that stops the build here.
static_assert(kMaxCandidates <= engine::kMaxPeerCandidates);

class Device final : public EngineDevice {
 public:
  explicit Device(std::unique_ptr<engine::Engine> e) : engine_(std::move(e)) {}
  Status up() override { return engine_->up(); }
  Status set(std::string_view text) override { return engine_->set(text); }
  Result<std::string> get() override { return engine_->get(); }
  void close() override { engine_->close(); }
  Status sendRaw(std::string_view to, std::span<const std::uint8_t> datagram) override {
    const auto endpoint = engine::parseEndpoint(to);
    if (!endpoint) return err("not an ip:port address: " + std::string(to));
    return engine_->sendRaw(*endpoint, datagram);
  }
  // The table is built in full before the engine sees it: one bad key or endpoint anywhere returns
  // an error and the engine is not called. An empty list does reach it, as an empty table.
  Status setCandidates(const std::vector<PeerCandidates>& candidates) override {
    std::vector<engine::PeerCandidates> table;
    table.reserve(candidates.size());
    for (const auto& c : candidates) {
      engine::PeerCandidates& t = table.emplace_back();
      auto key = hexDecode(c.keyHex);
      // The length check has to come before the copy, which writes as many bytes as the key
      // decoded to into the fixed-size t.peer. 64 hex digits pass; 62 decode to 31 bytes and are
      // refused.
      if (!key || key->size() != t.peer.size()) return err("not a hex key of 32 bytes");
      std::copy(key->begin(), key->end(), t.peer.begin());
      for (const auto& e : c.endpoints) {
        auto endpoint = engine::parseEndpoint(e);
        if (!endpoint) return err("not an ip:port address: " + e);
        t.endpoints.push_back(*endpoint);
      }
    }
    return engine_->setCandidates(table);
  }
  Status setRelayChannels(const std::vector<RelayChannel>& channels) override {
    std::vector<engine::RelayChannel> table;
    for (const auto& c : channels) {
      auto relay = engine::parseEndpoint(c.relay);
      auto peer = engine::parseEndpoint(c.peer);
      // When both addresses are bad, only the relay's text is named.
      if (!relay || !peer) return err("not an ip:port address: " + (relay ? c.peer : c.relay));
      table.push_back({*relay, c.channel, *peer});
    }
    return engine_->setRelayChannels(std::move(table));
  }
  Status setRelayHosts(const std::vector<std::string>& hosts) override {
    std::vector<engine::IpAddress> table;
    for (const auto& h : hosts) {
      if (auto ip = engine::parseIp(h)) {
        table.push_back(*ip);
      } else if (auto endpoint = engine::parseEndpoint(h)) {
        table.push_back(endpoint->address);
      } else {
        return err("not an ip or ip:port address: " + h);
      }
    }
    return engine_->setRelayHosts(std::move(table));
  }
  void injectDatagram(std::span<const std::uint8_t> datagram, std::string_view from) override {
    auto source = engine::parseEndpoint(from);
    // There is no status to return here, so a datagram with an unparsable source is dropped
    // silently.
    if (!source) return;
    // Decrypted in place: the engine gets a copy of its own.
    std::vector<std::uint8_t> copy(datagram.begin(), datagram.end());
    engine_->receiveDatagram(copy, *source);
  }
  void setStunHandler(StunHandler handler) override {
    // An empty handler has to reach the engine as an empty one: wrapped in the lambda below it
    // would look set and have nothing to call.
    if (!handler) {
      engine_->setStunHandler({});
      return;
    }
    engine_->setStunHandler([handler = std::move(handler)](std::span<const std::uint8_t> message,
                                                           const engine::Endpoint& from) {
      handler(message, engine::formatEndpoint(from));
    });
  }

 private:
  std::unique_ptr<engine::Engine> engine_;
};

}  // namespace

TunFactory engineTunFactory() {
  return [](const std::string& name, int mtu) { return engine::createTun(name, mtu); };
}

EngineFactory engineFactory(Clock clock, Clock wallClock) {
  return [clock = std::move(clock), wallClock = std::move(wallClock)](
             std::shared_ptr<engine::TunDevice> tun,
             std::function<void()> onGone) -> Result<std::unique_ptr<EngineDevice>> {
    engine::EngineOptions options;
    // Copied, not moved: the factory keeps its clocks so that it can make more than one engine.
    // onGone belongs to a single call and is moved.
    options.clock = clock;
    options.wallClock = wallClock;
    options.log = engine::errorLogger("t-saly ");
    options.onDeviceGone = std::move(onGone);
    auto e = engine::Engine::create(std::move(tun), std::move(options));
    if (!e) return err("the engine could not be made");
    return std::unique_ptr<EngineDevice>(std::make_unique<Device>(std::move(e)));
  };
}

}  // namespace korvane::wg
