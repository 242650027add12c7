// Arbitrary "set" texts: the parser never crashes, and an engine accepts exactly the texts
// the parser accepts (it is not up, so no port can be busy).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/engine.h"
#include "engine/tun/memory_tun.h"
#include "engine/uapi.h"

using namespace korvane::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto tun = std::make_shared<MemoryTun>();
  static auto engine = Engine::create(tun);
  // Replacing the peers first keeps the engine from growing across runs.
  std::string text = "replace_peers=true\n" + std::string(reinterpret_cast<const char*>(data), size);
  bool parsed = parseSet(text).has_value();
  bool applied = engine->set(text).has_value();
  if (parsed != applied) std::abort();
  if (applied && !engine->get()) std::abort();
  return 0;
}
