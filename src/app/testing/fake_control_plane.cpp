/*
 * Serves device sign-in, account creation and invite requests over loopback HTTP from maps held in
 * memory. A server thread accepts connections, and the three POST routes pass the request body to
 * handleRegister or handleInvite, whose Answer becomes the HTTP response. The test's own calls
 * change or read the same maps under mu_, so a change made between two requests shows in the next
 * answer. Functions ending in Locked expect the caller to hold mu_ already. Stopping and
 * restarting touch the listener alone, so accounts, devices and tokens outlive an outage.
 */
#include "app/testing/fake_control_plane.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

#include "base/json.h"
#include "types/records_json.h"

namespace korvane::app::testing {
namespace {

// Sent with a parameter so the server leaves bodies uncompressed: compressing 2,000 peers per
// heartbeat would measure the fake's compressor rather than the client.
constexpr const char* kJson = "application/json; charset=utf-8";

// Built through the JSON library so that quotes or control characters in the text are escaped.
std::string errorBody(const std::string& text) {
  json::Json j = json::Json::object();
  j["error"] = text;
  return json::dumpCompact(j);
}

}  // namespace

// Port 0 asks for a free port. listen() has bound it by the time the constructor returns, so url()
// is usable at once; a failed bind throws from here.
FakeControlPlane::FakeControlPlane(Clock clock, std::string host) : clock_(std::move(clock)), host_(std::move(host)) {
  listen(0);
}

// The server thread runs handlers that use this object, and destroying a joinable std::thread ends
// the process, so it is joined before any member goes away.
FakeControlPlane::~FakeControlPlane() { stop(); }

Time FakeControlPlane::now() const { return clock_ ? clock_() : systemNow(); }

// Needs the previous thread to be joined already, because assigning over a joinable std::thread
// terminates the process. The routes are registered before the thread starts accepting.
void FakeControlPlane::listen(int port) {
  server_ = std::make_unique<httplib::Server>();
  // One request per connection, so no worker lingers on an idle kept-alive connection while stop()
  // waits for the thread.
  server_->set_keep_alive_max_count(1);
  server_->Post("/api/v1/devices/register", [this](const httplib::Request& req, httplib::Response& res) {
    Answer a = handleRegister(req.body, false);
    res.status = a.status;
    res.set_content(a.body, a.contentType.c_str());
  });
  // Same path as a device registration, except that the account is created first and then signed
  // in.
  server_->Post("/api/v1/accounts/register", [this](const httplib::Request& req, httplib::Response& res) {
    Answer a = handleRegister(req.body, true);
    res.status = a.status;
    res.set_content(a.body, a.contentType.c_str());
  });
  server_->Post("/api/v1/networks/invite", [this](const httplib::Request& req, httplib::Response& res) {
    Answer a = handleInvite(req.body);
    res.status = a.status;
    res.set_content(a.body, a.contentType.c_str());
  });
  if (port == 0) {
    port_ = server_->bind_to_any_port(host_);
  } else if (server_->bind_to_port(host_, port)) {
    port_ = port;
  } else {
    port_ = -1;
  }
  // Covers both branches: a failed bind leaves a negative port in either case.
  if (port_ <= 0) throw std::runtime_error("fake control plane: cannot bind " + host_);
  // The thread keeps a plain pointer; it stays valid because server_ is replaced only after stop()
  // has joined the thread.
  httplib::Server* s = server_.get();
  thread_ = std::thread([s] { s->listen_after_bind(); });
}

// Does nothing when already stopped, so a test may call it before restart() or before the
// destructor calls it again.
void FakeControlPlane::stop() {
  if (!thread_.joinable()) return;
  // stop() does nothing until the accept loop runs; wait for it so the thread always ends.
  while (!server_->is_running()) std::this_thread::yield();
  server_->stop();
  thread_.join();
}

// port_ survives stop(), so clients holding the old url() reach the service again. Throws if the
// port can no longer be bound.
void FakeControlPlane::restart() {
  stop();
  listen(port_);
}

std::string FakeControlPlane::url() const { return "http://" + host_ + ":" + std::to_string(port_); }

void FakeControlPlane::addAccount(const std::string& username, const std::string& password,
                                  const std::string& displayName) {
  std::lock_guard lock(mu_);
  Account a;
  a.password = password;
  a.displayName = displayName;
  // The first account of a new fake gets "net-1", the second "net-2", as long as nothing else has
  // drawn a number between them.
  a.personal = newNetworkLocked(username + " 的网络", username, true);
  accounts_[username] = a;
}

// Networks, devices, invites and tokens share the counter nextID_, so no number is given out
// twice. The owner is also put among the members, since handleRegister checks membership and not
// ownership.
std::string FakeControlPlane::newNetworkLocked(const std::string& name, const std::string& owner, bool personal) {
  std::string id = "net-" + std::to_string(nextID_++);
  Network n;
  n.name = name;
  n.owner = owner;
  n.personal = personal;
  n.members.insert(owner);
  networks_[id] = n;
  return id;
}

// Keeps the last octet between 1 and 250, so 0 and 255 are not used. The first n is 2 and ends in
// 0.3; n = 249 ends in 0.250 and n = 250 moves on to 1.1. The third octet stays within 255 up to n
// = 63999.
std::string FakeControlPlane::nextIPLocked() {
  int n = nextIP_++;
  return "100.64." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

std::string FakeControlPlane::personalNetwork(const std::string& username) const {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(username);
  return it == accounts_.end() ? std::string() : it->second.personal;
}

// Codes are not erased when used, so one code can bring in several users.
std::string FakeControlPlane::addInvite(const std::string& networkID) {
  std::lock_guard lock(mu_);
  std::string code = "INV-" + std::to_string(nextID_++);
  invites_[code] = networkID;
  return code;
}

std::string FakeControlPlane::addPeer(types::Peer peer, const std::string& networkID) {
  std::lock_guard lock(mu_);
  if (peer.ID.empty()) peer.ID = "dev-" + std::to_string(nextID_++);
  if (peer.VirtualIP.empty()) peer.VirtualIP = nextIPLocked();
  // Copied out before the record is moved into the map. A peer with an ID already in use replaces
  // the old record and its network.
  std::string id = peer.ID;
  devices_[id] = std::move(peer);
  deviceNetwork_[id] = networkID;
  return id;
}

// Tokens are left alone: a removed device that syncs again is still signed in, but its ID is
// unknown and handleRegister gives it a new one.
void FakeControlPlane::removePeer(const std::string& id) {
  std::lock_guard lock(mu_);
  devices_.erase(id);
  deviceNetwork_.erase(id);
}

// The callback runs with mu_ held, so it must not call back into this object, which would
// deadlock. An unknown ID is ignored and the callback does not run.
void FakeControlPlane::updatePeer(const std::string& id, const std::function<void(types::Peer&)>& change) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(id);
  if (it != devices_.end()) change(it->second);
}

std::optional<types::Peer> FakeControlPlane::device(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

std::string FakeControlPlane::deviceNetwork(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = deviceNetwork_.find(id);
  return it == deviceNetwork_.end() ? std::string() : it->second;
}

// Accounts and devices stay, so the next sync gets 401 "invalid token" while signing in with the
// password still works.
void FakeControlPlane::revokeTokens() {
  std::lock_guard lock(mu_);
  tokens_.clear();
  tokenDevice_.clear();
}

void FakeControlPlane::setEchoTokenOnSync(bool echo) {
  std::lock_guard lock(mu_);
  echoToken_ = echo;
}

void FakeControlPlane::setRelay(const std::string& relay) {
  std::lock_guard lock(mu_);
  relay_ = relay;
}

void FakeControlPlane::setRelayCredentials(std::optional<types::RelayCredentials> credentials) {
  std::lock_guard lock(mu_);
  relayCredentials_ = std::move(credentials);
}

void FakeControlPlane::setReverseOrder(bool reverse) {
  std::lock_guard lock(mu_);
  reverse_ = reverse;
}

// Holds until the next call. The text is used by ErrorText alone.
void FakeControlPlane::setMode(Mode mode, std::string errorText) {
  std::lock_guard lock(mu_);
  mode_ = mode;
  errorText_ = std::move(errorText);
}

void FakeControlPlane::setRegisterHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  registerHook_ = std::move(hook);
}

// Counts the bodies that decoded, including those then refused or answered badly; a body that does
// not decode is not recorded.
int FakeControlPlane::registerCalls() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(requests_.size());
}

int FakeControlPlane::inviteCalls() const {
  std::lock_guard lock(mu_);
  return inviteCalls_;
}

std::vector<types::RegisterRequest> FakeControlPlane::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::optional<types::RegisterRequest> FakeControlPlane::lastRequest() const {
  std::lock_guard lock(mu_);
  if (requests_.empty()) return std::nullopt;
  return requests_.back();
}

// An empty result means carry on as usual. Both handlers ask after recording the call but before
// changing accounts, devices or invites, so a bad answer leaves that data as it was.
std::optional<FakeControlPlane::Answer> FakeControlPlane::misbehaveLocked() const {
  switch (mode_) {
    case Mode::Normal:
      return std::nullopt;
    case Mode::Garbage:
      return Answer{200, "text/plain", "<html>this is not json"};
    case Mode::EmptyBody:
      return Answer{200, kJson, ""};
    case Mode::BadGateway:
      return Answer{502, "text/html", "<html><body>upstream down</body></html>"};
    case Mode::ErrorText:
      return Answer{400, kJson, errorBody(errorText_)};
  }
  return std::nullopt;
}

// Settles the user, then the device, then the network, and only then updates the device record and
// builds the answer. Sign-in and heartbeat sync both come through here; they differ in whether a
// password or a token arrives.
FakeControlPlane::Answer FakeControlPlane::handleRegister(const std::string& body, bool createAccount) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    // Copied so it can run without mu_: the hook may then call the setters, or block, without
    // holding up the test's other calls.
    hook = registerHook_;
  }
  if (hook) hook();

  auto decoded = types::decodeJson<types::RegisterRequest>(body);
  std::lock_guard lock(mu_);
  if (!decoded) return Answer{400, kJson, errorBody("bad request: " + decoded.error().message())};
  types::RegisterRequest r = *decoded;
  requests_.push_back(r);
  if (auto bad = misbehaveLocked()) return *bad;

  // Who is asking.
  std::string user;
  std::string token;
  bool newToken = false;
  if (createAccount) {
    if (accounts_.count(r.Username)) return Answer{409, kJson, errorBody("account exists")};
    if (r.Username.empty() || r.Password.empty()) return Answer{400, kJson, errorBody("register rejected")};
    Account a;
    a.password = r.Password;
    a.displayName = r.Username;
    a.personal = newNetworkLocked(r.Username + " 的网络", r.Username, true);
    accounts_[r.Username] = a;
    user = r.Username;
    newToken = true;
  } else if (!r.Token.empty()) {
    auto it = tokens_.find(r.Token);
    if (it == tokens_.end()) return Answer{401, kJson, errorBody("invalid token")};
    user = it->second;
    token = r.Token;
  } else if (!r.Username.empty()) {
    auto it = accounts_.find(r.Username);
    if (it == accounts_.end() || it->second.password != r.Password) {
      return Answer{401, kJson, errorBody("invalid credentials")};
    }
    user = r.Username;
    newToken = true;
  } else {
    return Answer{401, kJson, errorBody("invalid setup_key")};
  }
  if (newToken) {
    token = "session-token-" + std::to_string(nextID_++);  // as long as a real one, for the log's hiding
    tokens_[token] = user;
  }
  Account& account = accounts_[user];

  // Which device.
  std::string id = r.DeviceID;
  // An ID the service does not hold, for example after removePeer, counts as none, and the device
  // is registered afresh.
  if (!id.empty() && !devices_.count(id)) id.clear();
  if (id.empty()) {
    for (const auto& [other, dev] : devices_) {
      // Checked for new devices only, against all networks; a device with a known ID may change
      // its key.
      if (dev.PublicKey == r.PublicKey) return Answer{409, kJson, errorBody("already registered")};
    }
    id = "dev-" + std::to_string(nextID_++);
    types::Peer fresh;
    fresh.ID = id;
    fresh.VirtualIP = nextIPLocked();
    devices_[id] = fresh;
    // New devices start in the personal network, which stands unless the request picks another
    // below.
    deviceNetwork_[id] = account.personal;
  }
  types::Peer& dev = devices_[id];
  // A reference into the map, so assigning to it below moves the device.
  std::string& network = deviceNetwork_[id];

  // Which network.
  if (!r.InviteCode.empty()) {
    auto it = invites_.find(r.InviteCode);
    if (it == invites_.end()) return Answer{400, kJson, errorBody("invalid setup_key")};
    networks_[it->second].members.insert(user);
    network = it->second;
  } else if (!r.NetworkID.empty()) {
    auto it = networks_.find(r.NetworkID);
    if (it == networks_.end() || !it->second.members.count(user)) {
      return Answer{403, kJson, errorBody("not a member of that network")};
    }
    network = r.NetworkID;
  } else if (r.UsePersonal) {
    network = account.personal;
  }

  dev.Name = r.Name;
  dev.PublicKey = r.PublicKey;
  dev.Endpoints = r.Endpoints;
  dev.LastSeenAt = now();
  dev.Account = user;
  dev.DisplayName = account.displayName;
  // Exit node and routes change only when the request says it sets them, so a plain heartbeat
  // keeps the earlier values.
  if (r.ExitNodeSet) dev.ExitNode = r.ExitNode;
  if (r.RoutesSet) dev.Routes = r.AdvertisedRoutes;
  // handleInvite uses this to find which network the caller is in.
  tokenDevice_[token] = id;

  types::RegisterResponse out;
  out.Device.ID = dev.ID;
  out.Device.Name = dev.Name;
  out.Device.PublicKey = dev.PublicKey;
  out.Device.VirtualIP = dev.VirtualIP;
  out.Device.Endpoints = dev.Endpoints;
  out.Device.LastSeenAt = dev.LastSeenAt;
  out.Device.Owner = user;
  out.Device.DisplayName = account.displayName;
  out.Device.NetworkID = network;
  out.Device.ExitNode = dev.ExitNode;
  out.Device.Routes = dev.Routes;
  for (const auto& [otherID, other] : devices_) {
    if (otherID == id || deviceNetwork_[otherID] != network) continue;
    // A copy, so reversing the endpoints does not alter the stored record. Without reversal, peers
    // come in the text order of their IDs, "dev-10" before "dev-2".
    types::Peer p = other;
    if (reverse_) std::reverse(p.Endpoints.begin(), p.Endpoints.end());
    out.Peers.push_back(std::move(p));
  }
  if (reverse_) std::reverse(out.Peers.begin(), out.Peers.end());
  out.Relay = relay_;
  out.RelayCredentials = relayCredentials_;
  out.CIDR = "100.64.0.0/10";
  // A freshly issued token is sent regardless; the echo switch matters only for requests that
  // brought their own.
  if (newToken || echoToken_) out.Token = token;
  out.User = types::Account{user, account.displayName};
  const Network& net = networks_[network];
  // Personal is reported to the owner alone: if mei joins lin's personal network by invite, she
  // sees it as a "member" and not as personal.
  out.Network = types::NetworkInfo{network, net.name, net.owner == user ? "owner" : "member",
                                   net.personal && net.owner == user, true};
  for (const auto& [nid, n] : networks_) {
    if (!n.members.count(user)) continue;
    out.Networks.push_back(
        types::NetworkInfo{nid, n.name, n.owner == user ? "owner" : "member", n.personal && n.owner == user, nid == network});
  }
  return Answer{200, kJson, types::encodeJson(out)};
}

// The invite leads into the network of the device that last used the token, or into the account's
// personal network when that device has none on record.
FakeControlPlane::Answer FakeControlPlane::handleInvite(const std::string& body) {
  std::lock_guard lock(mu_);
  ++inviteCalls_;
  if (auto bad = misbehaveLocked()) return *bad;
  std::string token;
  auto j = json::parse(body);
  // A body that does not parse, or whose token is missing or not a string, ends in the same 401 as
  // an unknown token.
  if (j && j->is_object() && j->contains("token") && (*j)["token"].is_string()) token = (*j)["token"].get<std::string>();
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return Answer{401, kJson, errorBody("invalid token")};
  std::string network = deviceNetwork_[tokenDevice_[token]];
  if (network.empty()) network = accounts_[it->second].personal;
  std::string code = "INV-" + std::to_string(nextID_++);
  invites_[code] = network;
  types::InviteAnswer answer;
  answer.Code = code;
  const Network& net = networks_[network];
  answer.Network = types::NetworkInfo{network, net.name, net.owner == it->second ? "owner" : "member",
                                      net.personal && net.owner == it->second, false};
  return Answer{200, kJson, types::encodeJson(answer)};
}

}  // namespace korvane::app::testing
