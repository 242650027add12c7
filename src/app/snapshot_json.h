// The JSON description of the snapshot and its peer rows, for code that embeds them in a larger
// document (the panel's status document, the event stream). Heavy header: include it from .cpp
// files only. Thread-safe (no shared state).
#pragma once

#include "base/json.h"
#include "app/snapshot.h"

namespace korvane::app {

// One peer row's keys, for a tree or for a json::Writer. `afterSeen` runs right after the "seen"
// value, when one is written: a document kept as text finds there the one value of the row that
// moves with the clock alone.
template <class Out, class AfterSeen = void (*)()>
void describe(Out& j, const PeerView& v, AfterSeen afterSeen = [] {}) {
  json::put(j, "name", v.Name);
  json::put(j, "virtual_ip", v.VirtualIP);
  json::put(j, "online", v.Online);
  json::put(j, "presence", v.Presence);
  json::put(j, "status", v.Status);
  json::putOmitEmpty(j, "seen", v.Seen);
  if (!v.Seen.empty()) afterSeen();
  json::putOmitEmpty(j, "endpoint", v.Endpoint);
  json::put(j, "direct", v.Direct);
  json::putOmitEmpty(j, "account", v.Account);
  json::putOmitEmpty(j, "exit_node", v.ExitNode);
  json::putOmitEmpty(j, "routes", v.Routes);
}

void toJson(json::Json& j, const PeerView& v);
void toJson(json::Json& j, const Snapshot& s);

}  // namespace korvane::app
