// An in-process control plane for the controller's tests and benchmark: real HTTP on
// 127.0.0.1 and a port the system picks, keeping accounts, devices, tokens, networks and invite
// codes between calls the way the real service does, so a test can walk sign-in, heartbeats,
// switches and sign-out as the user sees them. Other computers of a network are added, changed
// and removed by the test. It can also answer badly (garbage, empty bodies, error statuses) or
// go away entirely. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "types/records.h"

namespace httplib {
class Server;
}

namespace korvane::app::testing {

class FakeControlPlane {
 public:
  // How the next answers go wrong (Normal: they do not).
  enum class Mode {
    Normal,
    Garbage,      // 200 with a body that is not JSON
    EmptyBody,    // 200 with nothing in it
    BadGateway,   // 502 with an HTML page
    ErrorText,    // 400 with {"error": <text>}
  };

  // `clock` stamps the devices' last-seen times (system time when absent). It listens on
  // `host` (loopback unless a namespace test puts it on an address of its own).
  explicit FakeControlPlane(Clock clock = {}, std::string host = "127.0.0.1");
  ~FakeControlPlane();
  FakeControlPlane(const FakeControlPlane&) = delete;
  FakeControlPlane& operator=(const FakeControlPlane&) = delete;

  std::string url() const;

  // ---- the service's data ----
  void addAccount(const std::string& username, const std::string& password, const std::string& displayName = "");
  // The account's personal network (made with the account).
  std::string personalNetwork(const std::string& username) const;
  // A new invite code into a network.
  std::string addInvite(const std::string& networkID);
  // Another computer in a network; its ID and address are assigned when empty. Returns the ID.
  std::string addPeer(types::Peer peer, const std::string& networkID);
  void removePeer(const std::string& id);
  void updatePeer(const std::string& id, const std::function<void(types::Peer&)>& change);
  // The record the service holds for a device (this computer or another).
  std::optional<types::Peer> device(const std::string& id) const;
  std::string deviceNetwork(const std::string& id) const;
  // Makes every registered token invalid, as after a password change.
  void revokeTokens();
  // Whether a sync answer carries the token again (it does by default).
  void setEchoTokenOnSync(bool echo);
  void setRelay(const std::string& relay);
  // The relay credentials every answer carries (none by default).
  void setRelayCredentials(std::optional<types::RelayCredentials> credentials);
  // Answers list peers, and each peer's endpoints, in reverse order.
  void setReverseOrder(bool reverse);

  // ---- misbehaving ----
  void setMode(Mode mode, std::string errorText = "");
  // Closes the listener (connections are refused) / opens it again on the same port.
  void stop();
  void restart();
  // Runs at the start of every registration, before the lock of the service is taken.
  void setRegisterHook(std::function<void()> hook);

  // ---- what arrived ----
  int registerCalls() const;
  int inviteCalls() const;
  std::vector<types::RegisterRequest> requests() const;
  std::optional<types::RegisterRequest> lastRequest() const;

 private:
  struct Network {
    std::string name;
    std::string owner;
    bool personal = false;
    std::set<std::string> members;
  };
  struct Account {
    std::string password;
    std::string displayName;
    std::string personal;
  };
  struct Answer {
    int status = 200;
    std::string contentType;
    std::string body;
  };

  void listen(int port);
  Answer handleRegister(const std::string& body, bool createAccount);
  Answer handleInvite(const std::string& body);
  std::optional<Answer> misbehaveLocked() const;
  std::string newNetworkLocked(const std::string& name, const std::string& owner, bool personal);
  std::string nextIPLocked();
  Time now() const;

  Clock clock_;
  std::string host_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  // Guarded by mu_:
  std::map<std::string, Account> accounts_;
  std::map<std::string, Network> networks_;
  std::map<std::string, types::Peer> devices_;
  std::map<std::string, std::string> deviceNetwork_;
  std::map<std::string, std::string> tokens_;        // token -> user name
  std::map<std::string, std::string> tokenDevice_;   // token -> the device it was last used by
  std::map<std::string, std::string> invites_;       // code -> network
  std::vector<types::RegisterRequest> requests_;
  int inviteCalls_ = 0;
  int nextID_ = 1;
  int nextIP_ = 2;
  bool echoToken_ = true;
  bool reverse_ = false;
  std::string relay_ = "relay.test:3478";
  std::optional<types::RelayCredentials> relayCredentials_;
  Mode mode_ = Mode::Normal;
  std::string errorText_;
  std::function<void()> registerHook_;
};

}  // namespace korvane::app::testing
