// The status document that the panel page polls: 31 keys of display-ready values made from the
// controller's snapshot, raw peer list, device state and name responder, the tunnel's traffic
// counters, the file drop service and the program's recent log lines; and the text of it that the
// panel keeps between polls.
// Thread-safe: it only reads through locked calls, and the kept text has a lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/time.h"
#include "wg/uapi.h"

namespace korvane::app {
class App;
}

namespace korvane::ui {

class FileDropSource;

inline constexpr const char* kProduct = "Tessaly";
inline constexpr const char* kFileDropAvailable = "可用";
// Not connected, or no listener runs (not yet bound to a virtual address, or reopening after a
// failure).
inline constexpr const char* kFileDropUnavailable = "不可用";
// How offering this device as an exit works on the system the program runs on.
inline constexpr const char* kForwardNoteWindows =
    "需要以管理员身份运行。使用 Windows 10 或更高版本自带的网络地址转换，对 100.64.0.0/10 做源地址转换。"
    "去控制面和对方 WireGuard 端口的流量仍走原来的网关。失败时会显示系统错误。";
inline constexpr const char* kForwardNoteLinux =
    "需要 root 权限。用内核的 nftables 对 100.64.0.0/10 做源地址转换，并打开 IPv4 转发（net.ipv4.ip_forward）。"
    "去控制面和对方 WireGuard 端口的流量仍走原来的网关。失败时会显示系统错误。";
#ifdef _WIN32
inline constexpr const char* kForwardNote = kForwardNoteWindows;
#else
inline constexpr const char* kForwardNote = kForwardNoteLinux;
#endif

struct TrafficCounters {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
};
using CountersFunc = std::function<TrafficCounters()>;
// Each peer's endpoint in use and last handshake as the tunnel has them, by hex key.
using PathsFunc = std::function<std::map<std::string, wg::LivePeer>()>;

// A peer's path in the device list: "直连 <endpoint>" only for a session made within the keys'
// lifetime, else kNoPath, whatever was registered.
inline constexpr const char* kNoPath = "未连通";

// What the document reads besides the App.
struct StatusSources {
  std::string controlURL;                 // shown as "control_url"
  CountersFunc counters;                  // none: 0 and 0
  PathsFunc paths;                        // none: no peer is reachable
  std::shared_ptr<FileDropSource> files;  // none: no transfer list, automatic receiving off
};

// Never fails.
nlohmann::ordered_json PanelStatus(const app::App& app, const StatusSources& sources);
// The same document as compact JSON text (byte for byte the tree's compact dump), written
// straight into one string: what the panel answers on every poll.
std::string PanelStatusText(const app::App& app, const StatusSources& sources);

// The document's text as PanelStatusText makes it at the same moment, followed by a line feed,
// without making it again while the controller's inputs stay the same. A kept text leaves out
// what moves between polls on its own, and only that is written afresh: the traffic counters, the
// file drop's keys and the "seen" age of each peer row. A peer crossing the online limit, like any
// change of the controller's records, makes the text again. The log lines go with the file
// drop's keys. The answer's bytes are written into a
// buffer left by an earlier answer once it has been sent, so a poll does not allocate a document.
class StatusText {
 public:
  StatusText();
  ~StatusText();
  StatusText(const StatusText&) = delete;
  StatusText& operator=(const StatusText&) = delete;

  // Shared with the answers still sending it; never edited once handed out.
  std::shared_ptr<const std::string> text(const app::App& app, const StatusSources& sources);

  // For tests and benchmarks: how often the whole document was made.
  std::uint64_t builds() const;

 private:
  struct Frame;
  struct Buffers;

  std::shared_ptr<Buffers> buffers_;
  mutable std::mutex mu_;
  // Guarded by mu_: the last document made, and how many have been.
  std::shared_ptr<const Frame> frame_;
  std::uint64_t builds_ = 0;
};

// A last-seen time in the computer's local time zone as "03-07 09:05"; empty for the zero time.
std::string seenText(Time t);

}  // namespace korvane::ui
