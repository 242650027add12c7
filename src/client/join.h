// Joining a network: turns a sign-in, sign-up or setup key into a registered device with a
// saved state, keeping the saved key pair when it belongs to the same device and still matches.
// Holds no lock; the caller must not run two joins (or a join and another state writer) on one
// folder at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/state.h"
#include "types/records.h"

namespace korvane::client {

// From a listen port to the device's endpoints.
using DiscoverFunc = std::function<std::vector<std::string>(int listenPort)>;

struct JoinOptions {
  std::string StateDir;    // empty: DefaultStateDir()
  std::string Name;        // must not be blank; sent and compared as given
  std::string SetupKey;    // used only without a user name; sent and saved as given
  std::string Username;    // trimmed; a non-blank value selects account mode
  std::string Password;    // sent as given, never stored
  bool CreateAccount = false;
  std::string ControlURL;  // trimmed; empty: MustControlURL()
  int ListenPort = 0;      // below 1: EnvListenPort()
  std::string InviteCode;  // account mode
  std::string NetworkID;   // account mode
  bool UsePersonal = false;
  std::string UseExit;     // only stored
  bool ProvideExit = false;
  std::vector<std::string> Advertise;
  bool MagicDNS = false;   // only stored
  DiscoverFunc Discover;   // empty: DiscoverEndpoints
};

struct JoinResult {
  LocalState State;  // the record that was saved
  std::vector<types::Peer> Peers;
  bool ReusedKey = false;  // the saved key pair was kept and accepted
  std::vector<types::NetworkInfo> Networks;
};

// Validates, picks or makes the key pair, discovers endpoints, registers (once more with a new
// key pair when an account's kept key is "already registered"), and saves the new state.
// Errors: "name and account or setup key required"; "register failed: <cause>"; the key
// generator's and the file system's errors unchanged.
Result<JoinResult> Join(JoinOptions options);

// KORVANE_CONTROL_URL when not empty (untrimmed), else "http://127.0.0.1:8080".
std::string MustControlURL();

// Copies the network's identifier, name, role and personal flag into the state when there is a
// network; otherwise leaves the state alone.
void applyNetwork(LocalState& state, const std::optional<types::NetworkInfo>& network);
// The relay of a register answer: its URL and credentials (none when the answer has none).
// True when anything of it changed.
bool applyRelay(LocalState& state, const types::RegisterResponse& answer);

}  // namespace korvane::client
