// Packets per second from a packet device through our engine and a WireGuard session over
// loopback UDP into a second engine. On Windows (under Wine) the device is the Wintun adapter
// over the stand-in wintun.dll beside this program; elsewhere it is a memory device. run.sh
// runs both and prints the ratio. Informative only; never a test.
//   device_bench [PACKETS] [SIZE]      (defaults: 100000, 1280)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/crypto.h"
#include "engine/engine.h"
#include "engine/tun/memory_tun.h"
#include "engine/uapi.h"

#ifdef _WIN32
#include "engine/tun/windows/wintun_api.h"
#endif

using namespace korvane;
using namespace korvane::engine;
using namespace std::chrono_literals;

namespace {

std::vector<std::uint8_t> udpPacket(std::size_t size) {
  std::vector<std::uint8_t> p(size, 0x5a);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = std::uint8_t(size >> 8);
  p[3] = std::uint8_t(size);
  p[4] = p[5] = p[7] = 0;
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 17;
  const std::uint8_t src[4] = {10, 88, 0, 1}, dst[4] = {10, 88, 0, 2};
  std::memcpy(p.data() + 12, src, 4);
  std::memcpy(p.data() + 16, dst, 4);
  return p;
}

std::uint16_t listenPort(Engine& e) {
  auto text = e.get().value();
  auto at = text.find("listen_port=");
  return std::uint16_t(std::atoi(text.c_str() + at + 12));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t packets = argc > 1 ? std::size_t(std::atol(argv[1])) : 100000;
  const std::size_t size = argc > 2 ? std::size_t(std::atol(argv[2])) : 1280;
  const auto packet = udpPacket(size);

#ifdef _WIN32
  const char* kind = "wintun-standin";
  auto made = createTun("korvane-bench", 1280);
  if (!made) {
    std::fprintf(stderr, "device_bench: %s\n", made.error().message().c_str());
    return 1;
  }
  std::shared_ptr<TunDevice> device = *made;
  using InjectFn = BOOL(WINAPI*)(LPCWSTR, const BYTE*, DWORD);
  auto inject = reinterpret_cast<InjectFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"wintun.dll"), "StandinInject")));
  if (!inject) {
    std::fprintf(stderr, "device_bench: wintun.dll beside the program is not the stand-in\n");
    return 1;
  }
  // A full ring refuses the packet: the sender waits for the engine to drain it.
  auto send = [&] {
    while (!inject(L"korvane-bench", packet.data(), DWORD(packet.size()))) std::this_thread::yield();
  };
#else
  const char* kind = "memory";
  auto mem = std::make_shared<MemoryTun>("bench0", 1280);
  std::shared_ptr<TunDevice> device = mem;
  auto send = [&] { mem->inject(packet); };
#endif

  Key privA = generatePrivateKey(), privB = generatePrivateKey();
  auto sink = std::make_shared<MemoryTun>("sink0", 1280);
  auto a = Engine::create(device), b = Engine::create(sink);
  if (!a->set("private_key=" + keyHex(privA) + "\nlisten_port=0\n") || !a->up() ||
      !b->set("private_key=" + keyHex(privB) + "\nlisten_port=0\n") || !b->up()) {
    std::fprintf(stderr, "device_bench: cannot start the engines\n");
    return 1;
  }
  b->set("public_key=" + keyHex(derivePublicKey(privA)) + "\nendpoint=127.0.0.1:" + std::to_string(listenPort(*a)) +
         "\nallowed_ip=10.88.0.1/32\n");
  a->set("public_key=" + keyHex(derivePublicKey(privB)) + "\nendpoint=127.0.0.1:" + std::to_string(listenPort(*b)) +
         "\nallowed_ip=10.88.0.2/32\n");

  std::atomic<std::size_t> received{0};
  std::atomic<bool> done{false};
  std::thread counter([&] {
    while (!done.load()) {
      if (sink->takeWritten(100ms)) ++received;
    }
  });
  // The first packet waits for the handshake; the clock starts once it is through.
  send();
  while (received.load() == 0) std::this_thread::sleep_for(1ms);
  const auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  // At most this many in flight, so a lossy moment costs little and queues stay short.
  constexpr std::size_t kWindow = 4096;
  while (sent < packets) {
    if (sent - (received.load() - 1) < kWindow) {
      send();
      ++sent;
    } else {
      std::this_thread::yield();
    }
    if (std::chrono::steady_clock::now() - start > 120s) break;
  }
  // Stragglers: up to two seconds without progress.
  auto lastProgress = std::chrono::steady_clock::now();
  std::size_t seen = received.load();
  while (seen - 1 < sent && std::chrono::steady_clock::now() - lastProgress < 2s) {
    std::this_thread::sleep_for(1ms);
    if (received.load() != seen) {
      seen = received.load();
      lastProgress = std::chrono::steady_clock::now();
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done.store(true);
  counter.join();
  a->close();
  b->close();
  const std::size_t got = received.load() - 1;
  std::printf("device=%s size=%zu sent=%zu received=%zu seconds=%.3f pps=%.0f\n", kind, size, sent, got, secs,
              double(got) / secs);
  return 0;
}
