// The status document that the panel page polls: 31 keys of display-ready values built afresh
// from the controller's snapshot, raw peer list, device state and name responder, the tunnel's
// traffic counters and the file drop service. Thread-safe: it only reads through locked calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/time.h"

namespace korvane::app {
class App;
}

namespace korvane::ui {

class FileDropSource;

inline constexpr const char* kProduct = "Tessaly";
inline constexpr const char* kFileDropAvailable = "可用";
// No listener runs (not yet bound to a virtual address, or reopening after a failure).
inline constexpr const char* kFileDropUnavailable = "不可用";
inline constexpr const char* kForwardNote =
    "需要以管理员身份运行。使用 Windows 10 或更高版本自带的网络地址转换，对 100.64.0.0/10 做源地址转换。"
    "去控制面和对方 WireGuard 端口的流量仍走原来的网关。失败时会显示系统错误。";

struct TrafficCounters {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
};
using CountersFunc = std::function<TrafficCounters()>;

// What the document reads besides the App.
struct StatusSources {
  std::string controlURL;                 // shown as "control_url"
  CountersFunc counters;                  // none: 0 and 0
  std::shared_ptr<FileDropSource> files;  // none: no transfer list, automatic receiving off
};

// Never fails.
nlohmann::ordered_json PanelStatus(const app::App& app, const StatusSources& sources);
// The same document as compact JSON text (byte for byte the tree's compact dump), written
// straight into one string: what the panel answers on every poll.
std::string PanelStatusText(const app::App& app, const StatusSources& sources);

// A last-seen time in the computer's local time zone as "03-07 09:05"; empty for the zero time.
std::string seenText(Time t);

}  // namespace korvane::ui
