// The Windows packet device: a Wintun adapter and one session on it. Packets are drained from
// the receive ring in batches without waiting in between; the reader sleeps on the session's
// read-wait event only when the ring is empty. A packet the send ring has no room for is
// dropped, as a congested link would. The session ends only once no read or write is inside
// the library, so a close from another thread never pulls the rings out from under them.
// The device reports the MTU it was made with, by which the engine sizes its packets; the
// system's MTU for the adapter's IP interface belongs to its address settings, made with the
// system's tools.
#include "engine/tun/windows/wintun_api.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "engine/tun/tun.h"
#include "platform/windows/win_util.h"

namespace korvane::engine {
namespace {

using platform::windows_detail::widen;
using platform::windows_detail::winError;

// 8 MiB each way: about 6,000 full-size packets, a few milliseconds at gigabit rates, enough
// to ride out a stalled reader without holding much memory.
constexpr DWORD kRingCapacity = 0x800000;
// Wintun adapters made for this program carry this tunnel type.
constexpr wchar_t kTunnelType[] = L"WireGuard";

class WintunDevice : public TunDevice {
 public:
  WintunDevice(const wintun::Api* api, wintun::Adapter adapter, wintun::Session session, std::string name,
               int mtu)
      : api_(api), adapter_(adapter), session_(session), name_(std::move(name)), mtu_(mtu),
        readEvent_(api->getReadWaitEvent(session)), wake_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~WintunDevice() override {
    close();
    if (wake_) ::CloseHandle(wake_);
  }
  std::string name() const override { return name_; }
  int mtu() const override { return mtu_; }

  Result<std::size_t> read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                           std::size_t offset) override {
    for (;;) {
      std::size_t n = 0;
      {
        std::shared_lock inUse(sessionMu_);
        if (!session_) return err("tun device closed");
        while (n < bufs.size()) {
          DWORD size = 0;
          BYTE* packet = api_->receivePacket(session_, &size);
          if (!packet) {
            const DWORD e = ::GetLastError();
            if (e == ERROR_NO_MORE_ITEMS) break;
            if (n) break;  // hand over what we have; the failure comes back on the next read
            if (e == ERROR_HANDLE_EOF) return err("wintun session ended: the adapter is gone");
            return err(winError("read", "wintun adapter " + name_, e));
          }
          // A packet larger than its buffer is dropped whole, never cut short.
          if (size <= bufs[n].size() - offset) {
            std::memcpy(bufs[n].data() + offset, packet, size);
            sizes[n++] = size;
          }
          api_->releaseReceivePacket(session_, packet);
        }
      }
      if (n) return n;
      HANDLE events[2] = {readEvent_, wake_};
      if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_FAILED)
        return err(winError("wait for", "wintun adapter " + name_, ::GetLastError()));
    }
  }

  Status write(std::span<const std::span<const std::uint8_t>> packets) override {
    std::shared_lock inUse(sessionMu_);
    if (!session_) return err("tun device closed");
    for (auto p : packets) {
      if (p.empty() || p.size() > wintun::kMaxIpPacketSize) continue;
      BYTE* out = api_->allocateSendPacket(session_, DWORD(p.size()));
      if (!out) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_BUFFER_OVERFLOW) continue;  // ring full: dropped
        if (e == ERROR_HANDLE_EOF) return err("wintun session ended: the adapter is gone");
        return err(winError("write", "wintun adapter " + name_, e));
      }
      std::memcpy(out, p.data(), p.size());
      api_->sendPacket(session_, out);
    }
    return {};
  }

  void close() override {
    if (closing_.exchange(true)) return;
    ::SetEvent(wake_);
    // Waits for a read or write still inside the library, then ends the session and removes
    // the adapter (with its addresses and routes).
    std::unique_lock noneInUse(sessionMu_);
    api_->endSession(session_);
    session_ = nullptr;
    api_->closeAdapter(adapter_);
    adapter_ = nullptr;
  }

 private:
  const wintun::Api* api_;
  wintun::Adapter adapter_;
  std::atomic<bool> closing_{false};
  // Shared by reads and writes while they use the session; close() takes it alone.
  std::shared_mutex sessionMu_;
  wintun::Session session_;
  std::string name_;
  int mtu_;
  HANDLE readEvent_;  // the library's; not ours to close
  HANDLE wake_;       // set once by close() and never reset
};

}  // namespace

Result<std::shared_ptr<TunDevice>> createTun(std::string_view name, int mtu) {
  auto api = wintun::load();
  if (!api) return std::unexpected(api.error());
  const std::wstring wname = widen(name);
  wintun::Adapter adapter = (*api)->createAdapter(wname.c_str(), kTunnelType, nullptr);
  if (!adapter) return err(winError("create", "wintun adapter " + std::string(name), ::GetLastError()));
  wintun::Session session = (*api)->startSession(adapter, kRingCapacity);
  if (!session) {
    const DWORD e = ::GetLastError();
    (*api)->closeAdapter(adapter);
    return err(winError("start session on", "wintun adapter " + std::string(name), e));
  }
  return std::shared_ptr<TunDevice>(new WintunDevice(*api, adapter, session, std::string(name), mtu));
}

}  // namespace korvane::engine
