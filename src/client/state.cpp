/*
 * Turns the device's saved record into JSON text and back, and reads and writes it as state.json
 * in a state folder. LoadState reads the file and decodes it; SaveState makes the folder, encodes
 * the record and writes it. Both paths turn a listen port of 0 into the default port, so a record
 * that went through either has one. Environment variables can supply the default folder and the
 * port.
 */
#include "client/state.h"

#include <climits>

#include "base/json.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace korvane::client {

void toJson(json::Json& j, const LocalState& s) {
  json::put(j, "device_id", s.DeviceID);
  json::put(j, "name", s.Name);
  json::put(j, "private_key", s.PrivateKey);
  json::put(j, "public_key", s.PublicKey);
  json::put(j, "virtual_ip", s.VirtualIP);
  json::put(j, "control_url", s.ControlURL);
  json::putOmitEmpty(j, "setup_key", s.SetupKey);
  json::putOmitEmpty(j, "username", s.Username);
  json::putOmitEmpty(j, "display_name", s.DisplayName);
  json::putOmitEmpty(j, "token", s.Token);
  json::put(j, "relay_url", s.RelayURL);
  json::putOmitEmpty(j, "relay_username", s.RelayUsername);
  json::putOmitEmpty(j, "relay_password", s.RelayPassword);
  if (!isZero(s.RelayExpiresAt)) json::put(j, "relay_expires_at", s.RelayExpiresAt);
  json::put(j, "cidr", s.CIDR);
  json::put(j, "listen_port", static_cast<std::int64_t>(s.ListenPort));
  json::putOmitEmpty(j, "endpoints", s.Endpoints);
  json::putOmitEmpty(j, "network_id", s.NetworkID);
  json::putOmitEmpty(j, "network_name", s.NetworkName);
  json::putOmitEmpty(j, "network_role", s.NetworkRole);
  json::putOmitEmpty(j, "network_personal", s.NetworkPersonal);
  json::putOmitEmpty(j, "use_exit", s.UseExit);
  json::putOmitEmpty(j, "provide_exit", s.ProvideExit);
  json::putOmitEmpty(j, "advertise", s.Advertise);
  json::putOmitEmpty(j, "magic_dns", s.MagicDNS);
  json::putOmitEmpty(j, "route_consent", s.RouteConsent);
}

// The key names must stay the same as in toJson: a field added to only one of the two is lost
// between a save and the next load.
void fromJson(const json::Json& j, LocalState& s) {
  json::get(j, "device_id", s.DeviceID);
  json::get(j, "name", s.Name);
  json::get(j, "private_key", s.PrivateKey);
  json::get(j, "public_key", s.PublicKey);
  json::get(j, "virtual_ip", s.VirtualIP);
  json::get(j, "control_url", s.ControlURL);
  json::get(j, "setup_key", s.SetupKey);
  json::get(j, "username", s.Username);
  json::get(j, "display_name", s.DisplayName);
  json::get(j, "token", s.Token);
  json::get(j, "relay_url", s.RelayURL);
  json::get(j, "relay_username", s.RelayUsername);
  json::get(j, "relay_password", s.RelayPassword);
  json::get(j, "relay_expires_at", s.RelayExpiresAt);
  json::get(j, "cidr", s.CIDR);
  json::get(j, "listen_port", s.ListenPort);
  json::get(j, "endpoints", s.Endpoints);
  json::get(j, "network_id", s.NetworkID);
  json::get(j, "network_name", s.NetworkName);
  json::get(j, "network_role", s.NetworkRole);
  json::get(j, "network_personal", s.NetworkPersonal);
  json::get(j, "use_exit", s.UseExit);
  json::get(j, "provide_exit", s.ProvideExit);
  json::get(j, "advertise", s.Advertise);
  json::get(j, "magic_dns", s.MagicDNS);
  json::get(j, "route_consent", s.RouteConsent);
}

std::string DefaultStateDir() {
  // The override is used as the folder itself, while the two system places get a subfolder. The
  // last resort is relative, so it depends on the working directory.
  if (auto dir = platform::envOrEmpty("KORVANE_STATE_DIR"); !dir.empty()) return dir;
  if (auto local = platform::envOrEmpty("LOCALAPPDATA"); !local.empty()) {
    return platform::joinPath(local, "korvane");
  }
  if (auto home = platform::homeDir(); home && !home->empty()) return platform::joinPath(*home, ".korvane");
  return ".korvane";
}

std::string StatePath(const std::string& dir) { return platform::joinPath(dir, "state.json"); }

namespace {

// A real state file is a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxStateSize = 1u << 20;

}  // namespace

Result<LocalState> LoadState(const std::string& dir) {
  auto text = platform::readFile(StatePath(dir), kMaxStateSize);
  if (!text) return std::unexpected(text.error());
  return decodeStateText(*text);
}

Result<LocalState> decodeStateText(std::string_view text) {
  auto state = json::decode<LocalState>(text);
  if (!state) return std::unexpected(state.error());
  // Only 0 is replaced; another number in the file is kept as it is.
  if (state->ListenPort == 0) state->ListenPort = kDefaultListenPort;
  return state;
}

std::string encodeStateText(const LocalState& state) { return json::dumpIndented(json::encode(state)); }

// Takes the record by reference and fills in the port before encoding, so the caller's copy agrees
// with the file. If the write fails, the filled-in port stays in the caller's record.
Status SaveState(const std::string& dir, LocalState& state) {
  // The folder and the file get owner-only modes: the text holds the private key, the token and
  // the relay password unencrypted.
  if (auto st = platform::makeDirs(dir, 0700); !st) return st;
  if (state.ListenPort == 0) state.ListenPort = kDefaultListenPort;
  return platform::writeFileAtomic(StatePath(dir), encodeStateText(state), 0600);
}

int EnvListenPort() {
  // A value that is not a positive int falls back to the default, so "0" and "-1" do too, while
  // "7000" gives 7000. The upper bound is tested before the cast, which therefore cannot change
  // the value.
  const auto v = parseInt(platform::envOrEmpty("KORVANE_LISTEN_PORT"));
  if (v && *v > 0 && *v <= INT_MAX) return static_cast<int>(*v);
  return kDefaultListenPort;
}

}  // namespace korvane::client
