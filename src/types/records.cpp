#include "types/records.h"

#include "types/records_json.h"

namespace korvane::types {
namespace {

// A list of records that is always written: an empty list goes out as null.
template <class T>
void putListNullable(json::Json& j, const char* key, const std::vector<T>& list) {
  if (list.empty()) {
    j[key] = nullptr;
  } else {
    j[key] = toJsonList(list);
  }
}

template <class T>
void putListOmitEmpty(json::Json& j, const char* key, const std::vector<T>& list) {
  if (!list.empty()) j[key] = toJsonList(list);
}

template <class T>
void putRefOmitEmpty(json::Json& j, const char* key, const std::optional<T>& ref) {
  if (ref) j[key] = json::encode(*ref);
}

}  // namespace

void toJson(json::Json& j, const RegisterRequest& v) {
  json::putOmitEmpty(j, "setup_key", v.SetupKey);
  json::putOmitEmpty(j, "username", v.Username);
  json::putOmitEmpty(j, "password", v.Password);
  json::putOmitEmpty(j, "create_account", v.CreateAccount);
  json::putOmitEmpty(j, "token", v.Token);
  json::put(j, "name", v.Name);
  json::put(j, "public_key", v.PublicKey);
  json::putOmitEmpty(j, "endpoints", v.Endpoints);
  json::putOmitEmpty(j, "device_id", v.DeviceID);
  json::putOmitEmpty(j, "invite_code", v.InviteCode);
  json::putOmitEmpty(j, "network_id", v.NetworkID);
  json::putOmitEmpty(j, "use_personal", v.UsePersonal);
  json::putOmitEmpty(j, "exit_node_set", v.ExitNodeSet);
  json::putOmitEmpty(j, "exit_node", v.ExitNode);
  json::putOmitEmpty(j, "routes_set", v.RoutesSet);
  json::putOmitEmpty(j, "advertised_routes", v.AdvertisedRoutes);
}

void fromJson(const json::Json& j, RegisterRequest& v) {
  json::get(j, "setup_key", v.SetupKey);
  json::get(j, "username", v.Username);
  json::get(j, "password", v.Password);
  json::get(j, "create_account", v.CreateAccount);
  json::get(j, "token", v.Token);
  json::get(j, "name", v.Name);
  json::get(j, "public_key", v.PublicKey);
  json::get(j, "endpoints", v.Endpoints);
  json::get(j, "device_id", v.DeviceID);
  json::get(j, "invite_code", v.InviteCode);
  json::get(j, "network_id", v.NetworkID);
  json::get(j, "use_personal", v.UsePersonal);
  json::get(j, "exit_node_set", v.ExitNodeSet);
  json::get(j, "exit_node", v.ExitNode);
  json::get(j, "routes_set", v.RoutesSet);
  json::get(j, "advertised_routes", v.AdvertisedRoutes);
}

void toJson(json::Json& j, const Device& v) {
  json::put(j, "id", v.ID);
  json::put(j, "name", v.Name);
  json::put(j, "public_key", v.PublicKey);
  json::put(j, "virtual_ip", v.VirtualIP);
  json::putNullable(j, "endpoints", v.Endpoints);
  json::put(j, "relay_hint", v.RelayHint);
  json::put(j, "last_seen_at", v.LastSeenAt);
  json::put(j, "created_at", v.CreatedAt);
  json::putOmitEmpty(j, "owner", v.Owner);
  json::putOmitEmpty(j, "display_name", v.DisplayName);
  // TokenHash stays with the control plane.
  json::putOmitEmpty(j, "network_id", v.NetworkID);
  json::putOmitEmpty(j, "exit_node", v.ExitNode);
  json::putOmitEmpty(j, "routes", v.Routes);
}

void fromJson(const json::Json& j, Device& v) {
  json::get(j, "id", v.ID);
  json::get(j, "name", v.Name);
  json::get(j, "public_key", v.PublicKey);
  json::get(j, "virtual_ip", v.VirtualIP);
  json::get(j, "endpoints", v.Endpoints);
  json::get(j, "relay_hint", v.RelayHint);
  json::get(j, "last_seen_at", v.LastSeenAt);
  json::get(j, "created_at", v.CreatedAt);
  json::get(j, "owner", v.Owner);
  json::get(j, "display_name", v.DisplayName);
  v.TokenHash.clear();
  json::get(j, "network_id", v.NetworkID);
  json::get(j, "exit_node", v.ExitNode);
  json::get(j, "routes", v.Routes);
}

void toJson(json::Json& j, const Peer& v) {
  json::put(j, "id", v.ID);
  json::put(j, "name", v.Name);
  json::put(j, "public_key", v.PublicKey);
  json::put(j, "virtual_ip", v.VirtualIP);
  json::putNullable(j, "endpoints", v.Endpoints);
  json::put(j, "relay_hint", v.RelayHint);
  // A point in time is never "empty" for the leave-out rule: the zero time is written as such.
  json::put(j, "last_seen_at", v.LastSeenAt);
  json::putOmitEmpty(j, "account", v.Account);
  json::putOmitEmpty(j, "display_name", v.DisplayName);
  json::putOmitEmpty(j, "exit_node", v.ExitNode);
  json::putOmitEmpty(j, "routes", v.Routes);
}

void fromJson(const json::Json& j, Peer& v) {
  json::get(j, "id", v.ID);
  json::get(j, "name", v.Name);
  json::get(j, "public_key", v.PublicKey);
  json::get(j, "virtual_ip", v.VirtualIP);
  json::get(j, "endpoints", v.Endpoints);
  json::get(j, "relay_hint", v.RelayHint);
  json::get(j, "last_seen_at", v.LastSeenAt);
  json::get(j, "account", v.Account);
  json::get(j, "display_name", v.DisplayName);
  json::get(j, "exit_node", v.ExitNode);
  json::get(j, "routes", v.Routes);
}

void toJson(json::Json& j, const Account& v) {
  json::put(j, "username", v.Username);
  json::putOmitEmpty(j, "display_name", v.DisplayName);
}

void fromJson(const json::Json& j, Account& v) {
  json::get(j, "username", v.Username);
  json::get(j, "display_name", v.DisplayName);
}

void toJson(json::Json& j, const NetworkInfo& v) {
  json::put(j, "id", v.ID);
  json::put(j, "name", v.Name);
  json::put(j, "role", v.Role);
  json::put(j, "personal", v.Personal);
  json::putOmitEmpty(j, "current", v.Current);
}

void fromJson(const json::Json& j, NetworkInfo& v) {
  json::get(j, "id", v.ID);
  json::get(j, "name", v.Name);
  json::get(j, "role", v.Role);
  json::get(j, "personal", v.Personal);
  json::get(j, "current", v.Current);
}

void toJson(json::Json& j, const RegisterResponse& v) {
  j["device"] = json::encode(v.Device);
  putListNullable(j, "peers", v.Peers);
  json::put(j, "relay", v.Relay);
  json::put(j, "cidr", v.CIDR);
  json::putOmitEmpty(j, "token", v.Token);
  putRefOmitEmpty(j, "user", v.User);
  putRefOmitEmpty(j, "network", v.Network);
  putListOmitEmpty(j, "networks", v.Networks);
}

void fromJson(const json::Json& j, RegisterResponse& v) {
  json::getObject(j, "device", v.Device);
  json::getList(j, "peers", v.Peers);
  json::get(j, "relay", v.Relay);
  json::get(j, "cidr", v.CIDR);
  json::get(j, "token", v.Token);
  json::getObject(j, "user", v.User);
  json::getObject(j, "network", v.Network);
  json::getList(j, "networks", v.Networks);
}

void toJson(json::Json& j, const InviteAnswer& v) {
  json::put(j, "invite_code", v.Code);
  putRefOmitEmpty(j, "network", v.Network);
}

void fromJson(const json::Json& j, InviteAnswer& v) {
  json::get(j, "invite_code", v.Code);
  json::getObject(j, "network", v.Network);
}

std::string encodeJson(const RegisterRequest& v) { return json::dumpCompact(json::encode(v)); }
std::string encodeJson(const RegisterResponse& v) { return json::dumpCompact(json::encode(v)); }
std::string encodeJson(const Device& v) { return json::dumpCompact(json::encode(v)); }
std::string encodeJson(const Peer& v) { return json::dumpCompact(json::encode(v)); }
std::string encodeJson(const Account& v) { return json::dumpCompact(json::encode(v)); }
std::string encodeJson(const NetworkInfo& v) { return json::dumpCompact(json::encode(v)); }
std::string encodeJson(const InviteAnswer& v) { return json::dumpCompact(json::encode(v)); }

template <class T>
Result<T> decodeJson(std::string_view text) {
  return json::decode<T>(text);
}
template Result<RegisterRequest> decodeJson<RegisterRequest>(std::string_view);
template Result<RegisterResponse> decodeJson<RegisterResponse>(std::string_view);
template Result<Device> decodeJson<Device>(std::string_view);
template Result<Peer> decodeJson<Peer>(std::string_view);
template Result<Account> decodeJson<Account>(std::string_view);
template Result<NetworkInfo> decodeJson<NetworkInfo>(std::string_view);
template Result<InviteAnswer> decodeJson<InviteAnswer>(std::string_view);

}  // namespace korvane::types
