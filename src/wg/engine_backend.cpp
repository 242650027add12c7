// The engine of this build (src/engine) behind the driver's backend seam.
#include "engine/engine.h"
#include "wg/backend.h"

namespace korvane::wg {
namespace {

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
  void setStunHandler(StunHandler handler) override {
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

EngineFactory engineFactory() {
  return [](std::shared_ptr<engine::TunDevice> tun,
            std::function<void()> onGone) -> Result<std::unique_ptr<EngineDevice>> {
    engine::EngineOptions options;
    options.log = engine::errorLogger("t-saly ");
    options.onDeviceGone = std::move(onGone);
    auto e = engine::Engine::create(std::move(tun), std::move(options));
    if (!e) return err("the engine could not be made");
    return std::unique_ptr<EngineDevice>(std::make_unique<Device>(std::move(e)));
  };
}

}  // namespace korvane::wg
