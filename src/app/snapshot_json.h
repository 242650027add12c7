// The JSON description of the snapshot and its peer rows, for code that embeds them in a larger
// document (the panel's status document, the event stream). Heavy header: include it from .cpp
// files only. Thread-safe (no shared state).
#pragma once

#include "base/json.h"
#include "app/snapshot.h"

namespace korvane::app {

void toJson(json::Json& j, const PeerView& v);
void toJson(json::Json& j, const Snapshot& s);

}  // namespace korvane::app
