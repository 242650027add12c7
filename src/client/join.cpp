#include "client/join.h"

#include "base/text.h"
#include "client/api.h"
#include "client/endpoint.h"
#include "client/keys.h"
#include "platform/system.h"

namespace korvane::client {
namespace {

struct Identity {
  std::string PrivateKey;
  std::string PublicKey;
  std::string DeviceID;
};

}  // namespace

std::string MustControlURL() {
  if (auto url = platform::envOrEmpty("KORVANE_CONTROL_URL"); !url.empty()) return url;
  return "http://127.0.0.1:8080";
}

bool applyRelay(LocalState& state, const types::RegisterResponse& answer) {
  const types::RelayCredentials none;
  const types::RelayCredentials& given = answer.RelayCredentials ? *answer.RelayCredentials : none;
  const bool changed = state.RelayURL != answer.Relay || state.RelayUsername != given.Username ||
                       state.RelayPassword != given.Password || state.RelayExpiresAt != given.ExpiresAt;
  state.RelayURL = answer.Relay;
  state.RelayUsername = given.Username;
  state.RelayPassword = given.Password;
  state.RelayExpiresAt = given.ExpiresAt;
  return changed;
}

void applyNetwork(LocalState& state, const std::optional<types::NetworkInfo>& network) {
  if (!network) return;
  state.NetworkID = network->ID;
  state.NetworkName = network->Name;
  state.NetworkRole = network->Role;
  state.NetworkPersonal = network->Personal;
}

Result<JoinResult> Join(JoinOptions options) {
  const std::string username(trimSpace(options.Username));
  const bool accountMode = !username.empty();
  if (trimSpace(options.Name).empty() || (accountMode && options.Password.empty()) ||
      (!accountMode && trimSpace(options.SetupKey).empty())) {
    return err("name and account or setup key required");
  }

  const std::string dir = options.StateDir.empty() ? DefaultStateDir() : options.StateDir;
  std::string controlURL(trimSpace(options.ControlURL));
  if (controlURL.empty()) controlURL = MustControlURL();
  while (!controlURL.empty() && controlURL.back() == '/') controlURL.pop_back();
  int listenPort = options.ListenPort >= 1 ? options.ListenPort : EnvListenPort();
  const DiscoverFunc discover = options.Discover ? options.Discover : DiscoverFunc(&DiscoverEndpoints);

  // Keep the saved identity only when it is this same device and its keys still match.
  Identity id;
  bool kept = false;
  if (auto saved = LoadState(dir); saved && !saved->PrivateKey.empty()) {
    const bool sameDevice = accountMode ? saved->Username == username : saved->Name == options.Name;
    if (sameDevice && validKeyPair(saved->PrivateKey, saved->PublicKey)) {
      id = {saved->PrivateKey, saved->PublicKey, saved->DeviceID};
      kept = true;
      if (saved->ListenPort >= 1) listenPort = saved->ListenPort;
    }
  }
  if (!kept) {
    auto kp = GenerateKeyPair();
    if (!kp) return std::unexpected(kp.error());
    id = {std::move(kp->PrivateKey), std::move(kp->PublicKey), ""};
  }

  const std::vector<std::string> endpoints = OrderEndpoints(discover(listenPort));
  const API api = NewAPI(controlURL);

  auto registerWith = [&](const Identity& who) -> Result<types::RegisterResponse> {
    types::RegisterRequest req;
    req.Name = options.Name;
    req.PublicKey = who.PublicKey;
    req.DeviceID = who.DeviceID;
    req.Endpoints = endpoints;
    if (accountMode) {
      req.Username = username;
      req.Password = options.Password;
      req.CreateAccount = options.CreateAccount;
      req.InviteCode = std::string(trimSpace(options.InviteCode));
      req.NetworkID = std::string(trimSpace(options.NetworkID));
      req.UsePersonal = options.UsePersonal;
      req.ExitNodeSet = true;
      req.ExitNode = options.ProvideExit;
      req.RoutesSet = true;
      req.AdvertisedRoutes = options.Advertise;
    } else {
      req.SetupKey = options.SetupKey;
    }
    auto res = api.Register(req);
    if (!res) return errWrap(res.error(), "register failed: ");
    return res;
  };

  auto answer = registerWith(id);
  // The control plane may hold this key for a device it no longer matches with our identifier;
  // an account can then start over with a fresh key pair, once.
  if (!answer && accountMode && kept && answer.error().contains("already registered")) {
    auto kp = GenerateKeyPair();
    if (!kp) return std::unexpected(kp.error());
    id = {std::move(kp->PrivateKey), std::move(kp->PublicKey), ""};
    kept = false;
    answer = registerWith(id);
  }
  if (!answer) return std::unexpected(answer.error());

  LocalState st;
  st.DeviceID = answer->Device.ID;
  st.Name = answer->Device.Name;
  st.PublicKey = answer->Device.PublicKey;
  st.VirtualIP = answer->Device.VirtualIP;
  st.DisplayName = answer->Device.DisplayName;
  st.PrivateKey = id.PrivateKey;
  st.ControlURL = controlURL;
  applyRelay(st, *answer);
  st.CIDR = answer->CIDR;
  st.ListenPort = listenPort;
  st.Endpoints = endpoints;
  st.Username = username;
  st.Token = answer->Token;
  applyNetwork(st, answer->Network);
  st.UseExit = options.UseExit;
  st.ProvideExit = options.ProvideExit;
  st.MagicDNS = options.MagicDNS;
  st.Advertise = options.Advertise;
  if (answer->User) {
    st.Username = answer->User->Username;
    st.DisplayName = answer->User->DisplayName;
  }
  if (!accountMode) {
    st.SetupKey = options.SetupKey;
    st.Token.clear();
    st.Username.clear();
    st.DisplayName.clear();
  }

  if (auto saved = SaveState(dir, st); !saved) return std::unexpected(saved.error());

  JoinResult out;
  out.State = std::move(st);
  out.Peers = std::move(answer->Peers);
  out.ReusedKey = kept;
  out.Networks = std::move(answer->Networks);
  return out;
}

}  // namespace korvane::client
