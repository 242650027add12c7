// The device's persisted identity and choices: the record LocalState, its file "state.json" in
// the per-user data folder, and the rules that find that folder and the tunnel's UDP port.
// Nothing here locks: callers must not save a record another task is reading or changing, nor
// run two writers of one folder at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace korvane::client {

inline constexpr int kDefaultListenPort = 51820;

struct LocalState {
  std::string DeviceID{};
  std::string Name{};
  // Standard base64 with padding, 32 bytes decoded. Secret: never logged or shown.
  std::string PrivateKey{};
  std::string PublicKey{};
  std::string VirtualIP{};
  std::string ControlURL{};  // without a trailing "/"
  std::string SetupKey{};
  std::string Username{};
  std::string DisplayName{};
  std::string Token{};  // session token of the account. Secret: never logged or shown.
  std::string RelayURL{};
  // The relay's time-limited credentials as the control plane last handed them out: the user
  // name carries the expiry ("<Unix seconds>:<device id>"), RelayExpiresAt says it again as a
  // time. All three empty (zero) when none were given. RelayPassword is a secret: never logged
  // or shown.
  std::string RelayUsername{};
  std::string RelayPassword{};
  Time RelayExpiresAt = kZeroTime;
  std::string CIDR{};
  int ListenPort = 0;  // 0 stands for kDefaultListenPort on reading and on writing
  std::vector<std::string> Endpoints{};
  std::string NetworkID{};
  std::string NetworkName{};
  std::string NetworkRole{};
  bool NetworkPersonal = false;
  std::string UseExit{};  // ID of the peer used as exit node; empty for none
  bool ProvideExit = false;
  std::vector<std::string> Advertise{};
  bool MagicDNS = false;
  // IDs of other accounts' devices whose advertised routes the user allowed; a device of the
  // user's own account needs no entry.
  std::vector<std::string> RouteConsent{};

  bool operator==(const LocalState&) const = default;
};

// KORVANE_STATE_DIR as given, else LOCALAPPDATA/korvane, else ~/.korvane, else ".korvane".
std::string DefaultStateDir();
// `dir` joined with "state.json" by the platform's path rules.
std::string StatePath(const std::string& dir);

// Reads and decodes the state file. A missing file, a read failure, anything but a regular file
// of at most 1 MiB, or text that does not decode into the record is returned as an error;
// callers treat any error as "not joined".
Result<LocalState> LoadState(const std::string& dir);

// Creates `dir` (0700) and replaces the state file (0600) as a whole: the new text goes to a
// temporary file that is flushed and renamed over the old one, so a failed or interrupted save
// never costs the device its identity. A ListenPort of 0 is set to kDefaultListenPort in
// `state` itself before writing. Writes two-space indented JSON without a final line feed.
Status SaveState(const std::string& dir, LocalState& state);

// The state as the file holds it (for tests and diagnostics; contains secrets).
std::string encodeStateText(const LocalState& state);
// The record from the file's text, with a ListenPort of 0 read as kDefaultListenPort.
Result<LocalState> decodeStateText(std::string_view text);

// KORVANE_LISTEN_PORT when it is a strict decimal integer above 0, else kDefaultListenPort.
int EnvListenPort();

}  // namespace korvane::client
