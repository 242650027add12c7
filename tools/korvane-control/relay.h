// The relay the control plane announces: its "turn:" address, the shared secret it holds with
// the relay, and the time-limited credentials made from that secret for each device, which the
// relay checks on its own (the TURN REST form coturn knows as use-auth-secret). Pure functions
// over OpenSSL's libcrypto and a file read; thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "types/records.h"

namespace korvane::control {

// The environment variable korvane-control reads the relay secret from when no file is given.
inline constexpr const char* kRelaySecretEnv = "KORVANE_RELAY_SECRET";
// A secret file larger than this is no secret file.
inline constexpr std::size_t kMaxRelaySecretBytes = 4096;
inline constexpr auto kDefaultRelayCredentialLifetime = std::chrono::hours(24);

// Why `url` is no relay address of the form turn:host[:port][?transport=udp|tcp] (or turns:),
// the host a name, dotted IPv4 or bracketed IPv6; nullopt when it is one.
std::optional<std::string> checkTurnURL(std::string_view url);

// The secret from `file` when it is not empty, else from `envValue` (the caller reads the
// environment); white space around it is dropped. An empty result means no secret was given.
// A file that cannot be read, is not a regular file, is too large or holds only white space is
// an error; no error text ever contains the secret.
Result<std::string> loadRelaySecret(const std::string& file, std::string_view envValue);

// The credentials for `deviceID` expiring at `expiry` (whole seconds; anything finer is cut).
types::RelayCredentials relayCredentials(std::string_view secret, std::string_view deviceID, Time expiry);

// When credentials handed out at `now` expire. The expiry moves in steps of a twenty-fourth of
// the lifetime (an hour for a day): answers within one step carry the same credentials, so a
// heartbeat does not rewrite the client's state, and every answer still leaves more than
// lifetime minus one step before they run out, so a device that keeps syncing always holds
// fresh ones.
Time relayExpiry(Time now, Duration lifetime);

}  // namespace korvane::control
