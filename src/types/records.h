// Records exchanged with the control plane: what the client sends to register or sync and what
// it gets back (its device, the peers, the account, the networks, an invite answer).
// Plain values; safe to copy between threads. JSON reading and writing lives in records.cpp
// (entry points below); code that embeds a record in a larger document includes records_json.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace korvane::types {

// Sent by the client to sign up, sign in, register with a setup key, sync or switch networks.
struct RegisterRequest {
  std::string SetupKey{};
  std::string Username{};
  std::string Password{};
  bool CreateAccount = false;
  std::string Token{};
  std::string Name{};
  std::string PublicKey{};
  std::vector<std::string> Endpoints{};
  std::string DeviceID{};
  std::string InviteCode{};
  std::string NetworkID{};
  bool UsePersonal = false;
  // ExitNode/AdvertisedRoutes carry the complete choice only when these are set, so that an
  // absent value means "none" rather than "unchanged".
  bool ExitNodeSet = false;
  bool ExitNode = false;
  bool RoutesSet = false;
  std::vector<std::string> AdvertisedRoutes{};

  bool operator==(const RegisterRequest&) const = default;
};

struct Device {
  std::string ID{};
  std::string Name{};
  std::string PublicKey{};
  std::string VirtualIP{};
  std::vector<std::string> Endpoints{};
  std::string RelayHint{};
  Time LastSeenAt = kZeroTime;
  Time CreatedAt = kZeroTime;
  std::string Owner{};
  std::string DisplayName{};
  // Held by the control plane only: never read from or written to JSON.
  std::string TokenHash{};
  std::string NetworkID{};
  bool ExitNode = false;
  std::vector<std::string> Routes{};

  bool operator==(const Device&) const = default;
};

struct Peer {
  std::string ID{};
  std::string Name{};
  std::string PublicKey{};
  std::string VirtualIP{};
  // In the control plane's order; the tunnel uses the first.
  std::vector<std::string> Endpoints{};
  std::string RelayHint{};
  Time LastSeenAt = kZeroTime;
  std::string Account{};
  std::string DisplayName{};
  bool ExitNode = false;
  std::vector<std::string> Routes{};

  bool operator==(const Peer&) const = default;
};

struct Account {
  std::string Username{};
  std::string DisplayName{};

  bool operator==(const Account&) const = default;
};

struct NetworkInfo {
  std::string ID{};
  std::string Name{};
  std::string Role{};
  bool Personal = false;
  bool Current = false;

  bool operator==(const NetworkInfo&) const = default;
};

// Time-limited credentials for the relay, in the shared-secret form relays such as coturn
// check without asking anyone: Username is "<expiry, Unix seconds>:<device id>" and Password
// base64(HMAC-SHA1(relay secret, Username)). ExpiresAt is that expiry as a point in time, so a
// holder need not take the user name apart. Password is a secret: never logged or shown.
struct RelayCredentials {
  std::string Username{};
  std::string Password{};
  Time ExpiresAt = kZeroTime;

  bool operator==(const RelayCredentials&) const = default;
};

struct RegisterResponse {
  types::Device Device{};
  std::vector<Peer> Peers{};
  std::string Relay{};
  // Absent when the control plane announces no relay or hands out no credentials for it.
  std::optional<types::RelayCredentials> RelayCredentials{};
  std::string CIDR{};
  std::string Token{};
  std::optional<Account> User{};
  std::optional<NetworkInfo> Network{};
  std::vector<NetworkInfo> Networks{};

  bool operator==(const RegisterResponse&) const = default;
};

// The answer to an invite request.
struct InviteAnswer {
  std::string Code{};
  std::optional<NetworkInfo> Network{};

  bool operator==(const InviteAnswer&) const = default;
};

// Compact JSON text (no indentation, no trailing line feed) with the records' key order and
// leave-out-when-empty rules.
std::string encodeJson(const RegisterRequest& v);
std::string encodeJson(const RegisterResponse& v);
std::string encodeJson(const Device& v);
std::string encodeJson(const Peer& v);
std::string encodeJson(const Account& v);
std::string encodeJson(const NetworkInfo& v);
std::string encodeJson(const InviteAnswer& v);
std::string encodeJson(const RelayCredentials& v);

// Reads a record from JSON text. Absent keys and null leave fields empty, unknown keys are
// ignored; text that is not JSON, not an object, or has a value of the wrong type is an error
// ("unexpected end of JSON input" for empty or cut-off text).
template <class T>
Result<T> decodeJson(std::string_view text);
extern template Result<RegisterRequest> decodeJson<RegisterRequest>(std::string_view);
extern template Result<RegisterResponse> decodeJson<RegisterResponse>(std::string_view);
extern template Result<Device> decodeJson<Device>(std::string_view);
extern template Result<Peer> decodeJson<Peer>(std::string_view);
extern template Result<Account> decodeJson<Account>(std::string_view);
extern template Result<NetworkInfo> decodeJson<NetworkInfo>(std::string_view);
extern template Result<InviteAnswer> decodeJson<InviteAnswer>(std::string_view);

// Named entry points for the two records that cross the wire most.
inline std::string encodeRegisterRequest(const RegisterRequest& v) { return encodeJson(v); }
inline Result<RegisterRequest> decodeRegisterRequest(std::string_view text) {
  return decodeJson<RegisterRequest>(text);
}
inline std::string encodeRegisterResponse(const RegisterResponse& v) { return encodeJson(v); }
inline Result<RegisterResponse> decodeRegisterResponse(std::string_view text) {
  return decodeJson<RegisterResponse>(text);
}

}  // namespace korvane::types
