// The JSON description of each control-plane record, for code that puts a record inside a
// larger document (the user-interface snapshot, a test control plane). Heavy header: include
// it from .cpp files only. Thread-safe (no shared state).
#pragma once

#include <vector>

#include "base/json.h"
#include "types/records.h"

namespace korvane::types {

void toJson(json::Json& j, const RegisterRequest& v);
void fromJson(const json::Json& j, RegisterRequest& v);
void toJson(json::Json& j, const RegisterResponse& v);
void fromJson(const json::Json& j, RegisterResponse& v);
void toJson(json::Json& j, const Device& v);
void fromJson(const json::Json& j, Device& v);
void toJson(json::Json& j, const Peer& v);
void fromJson(const json::Json& j, Peer& v);
void toJson(json::Json& j, const Account& v);
void fromJson(const json::Json& j, Account& v);
void toJson(json::Json& j, const NetworkInfo& v);
void fromJson(const json::Json& j, NetworkInfo& v);
void toJson(json::Json& j, const InviteAnswer& v);
void fromJson(const json::Json& j, InviteAnswer& v);
void toJson(json::Json& j, const RelayCredentials& v);
void fromJson(const json::Json& j, RelayCredentials& v);

// A list of records as a JSON array (an empty list as []).
template <class T>
json::Json toJsonList(const std::vector<T>& list) {
  json::Json a = json::Json::array();
  for (const auto& v : list) a.push_back(json::encode(v));
  return a;
}

}  // namespace korvane::types
