/*
 * Hands out stateless callbacks that query the process's tunnel anew at each call.
 */
#include "ui/tunnel_counters.h"

#include "wg/userspace.h"

namespace korvane::ui {

CountersFunc tunnelCounters() {
  return [] {
    // One reading supplies both totals.
    const wg::Traffic t = wg::TunnelCounters();
    return TrafficCounters{t.received, t.sent};
  };
}

PathsFunc tunnelPaths() {
  return [] { return wg::TunnelPeers(); };
}

}  // namespace korvane::ui
