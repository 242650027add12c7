// Builds without a WireGuard engine for this system: the driver and its settings are there,
// and making a tunnel fails with a sentence that says why.
#include "wg/backend.h"

namespace korvane::wg {
namespace {
constexpr const char* kNoEngine = "this build carries no WireGuard engine for this system";
}

TunFactory engineTunFactory() {
  return [](const std::string&, int) -> Result<std::shared_ptr<engine::TunDevice>> { return err(kNoEngine); };
}

EngineFactory engineFactory(Clock, Clock) {
  return [](std::shared_ptr<engine::TunDevice>, std::function<void()>) -> Result<std::unique_ptr<EngineDevice>> {
    return err(kNoEngine);
  };
}

}  // namespace korvane::wg
