// The traffic counters of this process's tunnel, as the panel's status document reads them.
// Thread-safe: each call takes the tunnel driver's lock for a moment.
#pragma once

#include "ui/status.h"

namespace korvane::ui {

// Bytes received and sent through the process's tunnel; zeros while it does not run.
CountersFunc tunnelCounters();
// Each peer's endpoint in use and last handshake in the process's tunnel; none while it does
// not run.
PathsFunc tunnelPaths();

}  // namespace korvane::ui
