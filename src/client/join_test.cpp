/*
 * Runs Join against an in-process control plane on loopback and then checks the requests that
 * arrived, the returned result and the state file in a scratch folder. The fake keeps accounts and
 * devices between joins, so several tests join once to leave a key and a state file behind, then
 * join again with changed options or a changed file. Its handler works under a mutex, and the
 * tests read its records through accessors that return copies. Switches on the fake shape its
 * answers and must be set before the join they are meant for.
 */
#include "client/join.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "client/keys.h"
#include "client/test_server.h"
#include "client/test_support.h"
#include "platform/fs.h"
#include "types/records_json.h"

namespace korvane::client {
namespace {

using testing::LoopbackServer;
using testing::ScopedEnv;
using testing::ScratchDir;
using types::RegisterRequest;
using Strings = std::vector<std::string>;

// A small control plane on loopback that remembers accounts and devices, so a second join meets
// what the first one left behind.
class FakeControlPlane {
 public:
  struct Dev {
    std::string id, name, publicKey, owner, virtualIP;
  };

  FakeControlPlane() {
    srv_.server().Post("/api/v1/devices/register", [this](const httplib::Request& q, httplib::Response& r) {
      // Both routes share one handler; the flag alone tells sign-up from registration, which
      // covers account sign-in as well as setup keys.
      handle(q, r, false);
    });
    srv_.server().Post("/api/v1/accounts/register", [this](const httplib::Request& q, httplib::Response& r) {
      handle(q, r, true);
    });
    srv_.start();
  }

  std::string url() const { return srv_.url(); }

  void addAccount(const std::string& user, const std::string& password, const std::string& display) {
    std::lock_guard lock(mu_);
    accounts_[user] = {password, display};
  }
  // A device the control plane holds under a key, as if registered earlier from elsewhere.
  void addDevice(const Dev& d) {
    std::lock_guard lock(mu_);
    devices_.push_back(d);
  }
  // Returns a copy, so the result stays valid while later requests make the vector grow. Refused
  // requests are in it too, since a request is recorded as soon as it decodes.
  std::vector<RegisterRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  std::vector<Dev> devices() {
    std::lock_guard lock(mu_);
    return devices_;
  }

  // Shape of the answers.
  bool sendUser = true;
  // False leaves Network unset, while the Networks list is still sent.
  bool sendNetwork = true;
  bool userWithoutDisplayName = false;
  bool tokenForSetupKey = false;
  // Refuses after the credentials check and before the key lookup, so even a fresh key gets
  // "already registered" while a wrong password still gets its own error.
  bool refuseEveryKey = false;

 private:
  // The order matters: the request is recorded, then the credentials are checked, then the key,
  // and only then is a device added or renamed. A refused request therefore leaves the device list
  // as it was. The lock is held for the whole call.
  void handle(const httplib::Request& q, httplib::Response& r, bool signUp) {
    std::lock_guard lock(mu_);
    paths_.push_back(q.path);
    auto req = types::decodeRegisterRequest(q.body);
    if (!req) return fail(r, 400, "bad request");
    requests_.push_back(*req);
    const bool account = !req->Username.empty();
    if (account) {
      auto it = accounts_.find(req->Username);
      if (signUp) {
        if (it != accounts_.end()) return fail(r, 409, "account exists");
        accounts_[req->Username] = {req->Password, ""};
      } else if (it == accounts_.end() || it->second.password != req->Password) {
        return fail(r, 401, "invalid credentials");
      }
    } else if (req->SetupKey != "SK-1") {
      return fail(r, 401, "invalid setup_key");
    }

    if (refuseEveryKey) return fail(r, 409, "already registered");
    Dev* dev = nullptr;
    for (auto& d : devices_) {
      if (d.publicKey != req->PublicKey) continue;
      // A known key is accepted only with the identifier it was registered under. With dev-old on
      // record, a request with the same key and dev-lost, or with no identifier, gets 409; a key
      // that is not on record passes whatever identifier comes with it.
      if (req->DeviceID.empty() || d.id != req->DeviceID) return fail(r, 409, "already registered");
      dev = &d;
    }
    if (dev == nullptr) {
      devices_.push_back({"dev-" + std::to_string(devices_.size() + 1), req->Name, req->PublicKey,
                          req->Username, "100.64.0." + std::to_string(devices_.size() + 2)});
      // Taken after push_back, which may move the elements. The pointer stays good to the end of
      // the call because nothing more is added.
      dev = &devices_.back();
    }
    dev->name = req->Name;

    types::RegisterResponse out;
    out.Device.ID = dev->id;
    out.Device.Name = dev->name;
    out.Device.PublicKey = dev->publicKey;
    out.Device.VirtualIP = dev->virtualIP;
    out.Device.DisplayName = account ? "device-display" : "";
    for (const auto& d : devices_) {
      if (d.id == dev->id) continue;
      out.Peers.push_back({.ID = d.id, .Name = d.name, .PublicKey = d.publicKey, .VirtualIP = d.virtualIP});
    }
    out.Relay = "relay.example:3478";
    out.CIDR = "100.64.0.0/10";
    if (account || tokenForSetupKey) out.Token = "token-for-" + (account ? req->Username : std::string("setup"));
    if (sendUser) {
      // In setup-key mode a user is still sent, as setup-owner with the display name "Display "
      // since Username is empty there. The setup-key test relies on this to show that Join drops
      // it.
      out.User = types::Account{.Username = account ? req->Username : "setup-owner",
                                .DisplayName = userWithoutDisplayName ? "" : "Display " + req->Username};
    }
    if (sendNetwork) out.Network = types::NetworkInfo{.ID = "net-1", .Name = "Home", .Role = "owner", .Personal = true};
    out.Networks = {types::NetworkInfo{.ID = "net-1", .Name = "Home", .Role = "owner", .Personal = true, .Current = true}};
    r.status = 200;
    r.set_content(types::encodeRegisterResponse(out), "application/json");
  }

  static void fail(httplib::Response& r, int status, const std::string& text) {
    r.status = status;
    r.set_content(R"({"error":")" + text + R"("})", "application/json");
  }

  struct Acct {
    std::string password, display;
  };
  LoopbackServer srv_;
  std::mutex mu_;
  // guarded by mu_
  std::map<std::string, Acct> accounts_;
  std::vector<Dev> devices_;
  std::vector<RegisterRequest> requests_;
  std::vector<std::string> paths_;
};

// The private address comes first here, the reverse of kRegistered, so a join that passed the
// discovered list on unchanged would fail the comparison.
const Strings kEndpoints{"192.168.1.10:41641", "203.0.113.5:41641"};
// What is registered of them: in the order a peer should try them.
const Strings kRegistered{"203.0.113.5:41641", "192.168.1.10:41641"};

// Account-mode options against `cp`, discovery replaced by a fixed answer that records the port.
JoinOptions accountOptions(const FakeControlPlane& cp, const std::string& dir, int* discoveredPort = nullptr) {
  // CreateAccount stays false, so these options sign in: the account must already be known to the
  // fake.
  JoinOptions o;
  o.StateDir = dir;
  o.Name = "laptop";
  o.Username = "alice";
  o.Password = "pw";
  o.ControlURL = cp.url();
  o.ListenPort = 41641;
  // The pointer is copied into the function, so the int behind it must outlive each Join that uses
  // these options. Null means the port is not wanted.
  o.Discover = [discoveredPort](int port) {
    if (discoveredPort) *discoveredPort = port;
    return kEndpoints;
  };
  return o;
}

TEST(Join, ValidationRejectsBeforeTouchingAnything) {
  ScratchDir root;
  const std::string dir = root.file("state");
  bool discovered = false;
  struct Case {
    std::string name, user, password, setupKey;
  } cases[] = {
      {"  \u3000", "alice", "pw", ""},  // blank name, even with an account
      {"", "", "", "SK-1"},
      {"pc", "alice", "", "SK-1"},      // account without password; the setup key does not help
      {"pc", " \t", "", ""},            // neither account nor setup key
      {"pc", "", "pw", " \u00a0 "},     // blank setup key
  };
  for (const auto& c : cases) {
    JoinOptions o;
    o.StateDir = dir;
    o.Name = c.name;
    o.Username = c.user;
    o.Password = c.password;
    o.SetupKey = c.setupKey;
    o.ControlURL = "http://127.0.0.1:1";
    o.Discover = [&](int) {
      discovered = true;
      return Strings{};
    };
    auto r = Join(o);
    ASSERT_FALSE(r) << c.name << "/" << c.user;
    EXPECT_EQ(r.error().message(), "name and account or setup key required");
  }
  EXPECT_FALSE(discovered);
  EXPECT_FALSE(platform::fileExists(dir));
}

TEST(Join, SignUpSavesTheNewDevice) {
  FakeControlPlane cp;
  ScratchDir dir;
  int port = 0;
  JoinOptions o = accountOptions(cp, dir.str(), &port);
  // The blanks around the name include U+3000 and a tab, so trimming has to know Unicode blanks
  // and not only ASCII ones.
  o.Username = " \u3000alice\t";
  o.Password = "  ";  // blanks are a password like any other
  o.CreateAccount = true;
  o.SetupKey = "SK-1";  // not used in account mode
  // Outer blanks and the trailing slashes both have to go: the saved URL is compared with cp.url()
  // further down.
  o.ControlURL = "  " + cp.url() + "///  ";
  o.InviteCode = " INV ";
  o.NetworkID = " net-9 ";
  o.UsePersonal = true;
  o.ProvideExit = true;
  o.Advertise = {"10.0.0.0/24"};
  o.UseExit = "dev-7";
  o.MagicDNS = true;

  auto r = Join(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(port, 41641);
  EXPECT_FALSE(r->ReusedKey);
  ASSERT_EQ(cp.paths(), Strings{"/api/v1/accounts/register"});
  const RegisterRequest sent = cp.requests().at(0);
  EXPECT_EQ(sent.Username, "alice");
  EXPECT_EQ(sent.Password, "  ");
  EXPECT_TRUE(sent.CreateAccount);
  EXPECT_EQ(sent.SetupKey, "");
  EXPECT_EQ(sent.DeviceID, "");
  EXPECT_EQ(sent.Endpoints, kRegistered);
  EXPECT_EQ(sent.InviteCode, "INV");
  EXPECT_EQ(sent.NetworkID, "net-9");
  EXPECT_TRUE(sent.UsePersonal);
  EXPECT_TRUE(sent.ExitNodeSet);
  EXPECT_TRUE(sent.ExitNode);
  EXPECT_TRUE(sent.RoutesSet);
  EXPECT_EQ(sent.AdvertisedRoutes, Strings{"10.0.0.0/24"});

  auto saved = LoadState(dir.str());
  ASSERT_TRUE(saved) << saved.error().message();
  // Whole-record equality covers fields not listed below, and also shows that what Join returns
  // survives being written and read back.
  EXPECT_EQ(*saved, r->State);
  EXPECT_EQ(saved->DeviceID, "dev-1");
  EXPECT_EQ(saved->VirtualIP, "100.64.0.2");
  EXPECT_EQ(saved->PublicKey, sent.PublicKey);
  EXPECT_TRUE(validKeyPair(saved->PrivateKey, saved->PublicKey));
  EXPECT_EQ(saved->ControlURL, cp.url());
  EXPECT_EQ(saved->RelayURL, "relay.example:3478");
  EXPECT_EQ(saved->CIDR, "100.64.0.0/10");
  EXPECT_EQ(saved->ListenPort, 41641);
  EXPECT_EQ(saved->Endpoints, kRegistered);
  EXPECT_EQ(saved->Username, "alice");
  EXPECT_EQ(saved->DisplayName, "Display alice");
  EXPECT_EQ(saved->Token, "token-for-alice");
  EXPECT_EQ(saved->SetupKey, "");
  // The identifier comes from the answer: net-9 was asked for and net-1 was given.
  EXPECT_EQ(saved->NetworkID, "net-1");
  EXPECT_EQ(saved->NetworkName, "Home");
  EXPECT_EQ(saved->NetworkRole, "owner");
  EXPECT_TRUE(saved->NetworkPersonal);
  EXPECT_EQ(saved->UseExit, "dev-7");
  EXPECT_TRUE(saved->ProvideExit);
  EXPECT_TRUE(saved->MagicDNS);
  EXPECT_EQ(saved->Advertise, Strings{"10.0.0.0/24"});
  ASSERT_EQ(r->Networks.size(), 1u);
  EXPECT_TRUE(r->Networks[0].Current);
  // The password is never stored.
  EXPECT_EQ(encodeStateText(*saved).find("\"password\""), std::string::npos);
}

TEST(Join, SameAccountKeepsItsKeysDeviceAndPort) {
  FakeControlPlane cp;
  cp.addAccount("alice", "pw", "Alice");
  ScratchDir dir;
  ASSERT_TRUE(Join(accountOptions(cp, dir.str())));
  auto first = LoadState(dir.str());
  ASSERT_TRUE(first);

  int port = 0;
  JoinOptions again = accountOptions(cp, dir.str(), &port);
  again.ListenPort = 9999;  // the saved port wins
  auto r = Join(again);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->ReusedKey);
  EXPECT_EQ(port, 41641);
  const RegisterRequest sent = cp.requests().back();
  EXPECT_EQ(sent.PublicKey, first->PublicKey);
  EXPECT_EQ(sent.DeviceID, first->DeviceID);
  EXPECT_EQ(r->State.PrivateKey, first->PrivateKey);
  EXPECT_EQ(r->State.ListenPort, 41641);
  EXPECT_EQ(cp.devices().size(), 1u);
}

TEST(Join, AnotherAccountOrABrokenKeyPairGetsNewKeys) {
  FakeControlPlane cp;
  cp.addAccount("alice", "pw", "");
  cp.addAccount("bob", "pw", "");
  ScratchDir dir;
  ASSERT_TRUE(Join(accountOptions(cp, dir.str())));
  const auto alice = LoadState(dir.str());
  ASSERT_TRUE(alice);

  JoinOptions bob = accountOptions(cp, dir.str());
  bob.Username = "bob";
  auto r = Join(bob);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->ReusedKey);
  EXPECT_NE(cp.requests().back().PublicKey, alice->PublicKey);
  // Alice's identifier must not be sent with Bob's new key, which was never registered for her
  // device.
  EXPECT_EQ(cp.requests().back().DeviceID, "");

  // Bob's saved public key no longer matches his private key.
  LocalState broken = r->State;
  // A valid key from another pair, so the text itself is well formed and only the match between
  // the two halves can fail.
  auto other = GenerateKeyPair();
  ASSERT_TRUE(other);
  broken.PublicKey = other->PublicKey;
  ASSERT_TRUE(SaveState(dir.str(), broken));
  auto r2 = Join(bob);
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_FALSE(r2->ReusedKey);
  // The private key is replaced too; the pair is not mended by deriving the public half again.
  EXPECT_NE(r2->State.PrivateKey, broken.PrivateKey);
  EXPECT_EQ(cp.requests().back().DeviceID, "");
}

TEST(Join, AlreadyRegisteredKeptKeyRetriesOnceWithANewKey) {
  FakeControlPlane cp;
  cp.addAccount("alice", "pw", "");
  ScratchDir dir;
  auto kp = GenerateKeyPair();
  ASSERT_TRUE(kp);
  // The control plane holds this key for a device whose identifier we no longer have.
  cp.addDevice({"dev-old", "laptop", kp->PublicKey, "alice", "100.64.0.50"});
  LocalState saved;
  saved.Username = "alice";
  saved.Name = "laptop";
  saved.PrivateKey = kp->PrivateKey;
  saved.PublicKey = kp->PublicKey;
  saved.DeviceID = "dev-lost";
  ASSERT_TRUE(SaveState(dir.str(), saved));

  auto r = Join(accountOptions(cp, dir.str()));
  ASSERT_TRUE(r) << r.error().message();
  const auto reqs = cp.requests();
  // First the kept key with dev-lost, refused because the key belongs to dev-old; then a new key
  // without an identifier, which the fake adds as dev-2.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].PublicKey, kp->PublicKey);
  EXPECT_EQ(reqs[0].DeviceID, "dev-lost");
  EXPECT_NE(reqs[1].PublicKey, kp->PublicKey);
  EXPECT_EQ(reqs[1].DeviceID, "");
  EXPECT_FALSE(r->ReusedKey);
  EXPECT_EQ(r->State.PublicKey, reqs[1].PublicKey);
  // Both halves must come from the second pair: saving the new public key beside the old private
  // one would pass the check above but not this one.
  EXPECT_TRUE(validKeyPair(r->State.PrivateKey, r->State.PublicKey));
}

TEST(Join, AlreadyRegisteredIsFinalForNewKeysAndSetupKeys) {
  // Setup-key mode with a kept key: no retry.
  {
    FakeControlPlane cp;
    ScratchDir dir;
    auto kp = GenerateKeyPair();
    ASSERT_TRUE(kp);
    cp.addDevice({"dev-old", "kiosk", kp->PublicKey, "", "100.64.0.50"});
    // In this mode the equal name makes it the same device, so the kept key and dev-lost are sent
    // and refused.
    LocalState saved{.DeviceID = "dev-lost", .Name = "kiosk", .PrivateKey = kp->PrivateKey, .PublicKey = kp->PublicKey};
    ASSERT_TRUE(SaveState(dir.str(), saved));
    const std::string before = *platform::readFile(StatePath(dir.str()));

    JoinOptions o;
    o.StateDir = dir.str();
    o.Name = "kiosk";
    o.SetupKey = "SK-1";
    o.ControlURL = cp.url();
    o.Discover = [](int) { return Strings{}; };
    auto r = Join(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "register failed: already registered");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), "already registered");
    EXPECT_EQ(cp.requests().size(), 1u);
    EXPECT_EQ(*platform::readFile(StatePath(dir.str())), before);
  }
  // A refusal of a freshly made key in account mode: no retry either.
  {
    FakeControlPlane cp;
    cp.addAccount("alice", "pw", "");
    // The folder is empty, so the first key sent is already a new one, and that is the case that
    // must not be retried.
    cp.refuseEveryKey = true;
    ScratchDir dir;
    auto r = Join(accountOptions(cp, dir.str()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "register failed: already registered");
    EXPECT_EQ(cp.requests().size(), 1u);
    EXPECT_FALSE(platform::fileExists(StatePath(dir.str())));
  }
  // A kept key is retried once; the second refusal is final and nothing is saved.
  {
    FakeControlPlane cp;
    cp.addAccount("alice", "pw", "");
    ScratchDir dir;
    ASSERT_TRUE(Join(accountOptions(cp, dir.str())));
    const std::string before = *platform::readFile(StatePath(dir.str()));
    cp.refuseEveryKey = true;
    auto r = Join(accountOptions(cp, dir.str()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "register failed: already registered");
    // One request from the first join, then the kept key and one new key from the second: 1 + 2 =
    // 3.
    EXPECT_EQ(cp.requests().size(), 3u);
    EXPECT_EQ(*platform::readFile(StatePath(dir.str())), before);
  }
  // Other refusals are not retried.
  {
    FakeControlPlane cp;
    cp.addAccount("alice", "pw", "");
    ScratchDir dir;
    ASSERT_TRUE(Join(accountOptions(cp, dir.str())));
    JoinOptions o = accountOptions(cp, dir.str());
    o.Password = "wrong";
    auto r = Join(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "register failed: invalid credentials");
    EXPECT_EQ(cp.requests().size(), 2u);
  }
}

TEST(Join, SetupKeyModeSavesNoAccountData) {
  FakeControlPlane cp;
  cp.tokenForSetupKey = true;  // even when the answer carries account data
  ScratchDir dir;
  JoinOptions o;
  o.StateDir = dir.str();
  o.Name = "kiosk";
  o.SetupKey = "SK-1";
  o.ControlURL = cp.url();
  // 0 hands the choice to KORVANE_LISTEN_PORT, and discovery puts the port it gets into the
  // endpoint, so 7000 shows up both in the request and in the state.
  o.ListenPort = 0;
  o.Discover = [](int port) { return Strings{"10.0.0.9:" + std::to_string(port)}; };
  ScopedEnv port("KORVANE_LISTEN_PORT", "7000");

  auto r = Join(o);
  ASSERT_TRUE(r) << r.error().message();
  const RegisterRequest sent = cp.requests().at(0);
  EXPECT_EQ(cp.paths().at(0), "/api/v1/devices/register");
  // Comparing the encoded text pins down absence as well: no identifier, no account fields and no
  // exit or route settings in this mode. It is the received request encoded again, not the raw
  // body.
  EXPECT_EQ(types::encodeRegisterRequest(sent),
            R"({"setup_key":"SK-1","name":"kiosk","public_key":")" + sent.PublicKey +
                R"(","endpoints":["10.0.0.9:7000"]})");
  auto saved = LoadState(dir.str());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->SetupKey, "SK-1");
  // The fake did send a token and the user setup-owner, so these stay empty only if Join leaves
  // them out.
  EXPECT_EQ(saved->Token, "");
  EXPECT_EQ(saved->Username, "");
  EXPECT_EQ(saved->DisplayName, "");
  EXPECT_EQ(saved->ListenPort, 7000);

  // The same name exactly is the same device; another spelling is not.
  auto again = Join(o);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->ReusedKey);
  for (const char* name : {"Kiosk", "kiosk "}) {
    // A fresh folder for each spelling, so both start from the kiosk record; in one folder the
    // first join would have saved Kiosk over it.
    ScratchDir d2;
    LocalState copy = *saved;
    ASSERT_TRUE(SaveState(d2.str(), copy));
    JoinOptions renamed = o;
    renamed.StateDir = d2.str();
    renamed.Name = name;
    auto r3 = Join(renamed);
    ASSERT_TRUE(r3) << name << ": " << r3.error().message();
    EXPECT_FALSE(r3->ReusedKey) << name;
    EXPECT_NE(r3->State.PublicKey, saved->PublicKey) << name;
  }
}

TEST(Join, SetupKeyIsSentAndSavedAsGiven) {
  FakeControlPlane cp;
  ScratchDir dir;
  JoinOptions o;
  o.StateDir = dir.str();
  o.Name = "kiosk";
  o.SetupKey = " SK-1 ";
  o.ControlURL = cp.url();
  o.Discover = [](int) { return Strings{}; };
  auto r = Join(o);
  ASSERT_FALSE(r);  // the fake wants the exact key, so blanks around it reach it
  EXPECT_EQ(r.error().message(), "register failed: invalid setup_key");
  EXPECT_EQ(cp.requests().at(0).SetupKey, " SK-1 ");
  EXPECT_FALSE(platform::fileExists(StatePath(dir.str())));
}

TEST(Join, AnswerWithoutUserOrNetwork) {
  FakeControlPlane cp;
  cp.addAccount("alice", "pw", "");
  cp.sendUser = false;
  cp.sendNetwork = false;
  ScratchDir dir;
  auto r = Join(accountOptions(cp, dir.str()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->State.Username, "alice");
  // Without a user in the answer, the display name is taken from the device in it.
  EXPECT_EQ(r->State.DisplayName, "device-display");
  EXPECT_EQ(r->State.NetworkID, "");
  EXPECT_EQ(r->State.NetworkName, "");
  EXPECT_EQ(r->State.NetworkRole, "");
  EXPECT_FALSE(r->State.NetworkPersonal);

  cp.sendUser = true;
  cp.userWithoutDisplayName = true;
  auto r2 = Join(accountOptions(cp, dir.str()));
  ASSERT_TRUE(r2) << r2.error().message();
  // A user that is present wins even with an empty name; the device's display name is sent here as
  // well but is not used.
  EXPECT_EQ(r2->State.DisplayName, "");
}

TEST(Join, PeersComeFromTheAnswer) {
  FakeControlPlane cp;
  cp.addAccount("alice", "pw", "");
  ScratchDir a, b;
  ASSERT_TRUE(Join(accountOptions(cp, a.str())));
  JoinOptions second = accountOptions(cp, b.str());
  second.Name = "desktop";
  auto r = Join(second);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Peers.size(), 1u);
  EXPECT_EQ(r->Peers[0].Name, "laptop");
}

TEST(Join, ControlUrlDefaults) {
  {
    ScopedEnv e("KORVANE_CONTROL_URL", std::nullopt);
    EXPECT_EQ(MustControlURL(), "http://127.0.0.1:8080");
  }
  {
    ScopedEnv e("KORVANE_CONTROL_URL", "");
    EXPECT_EQ(MustControlURL(), "http://127.0.0.1:8080");
  }
  FakeControlPlane cp;
  cp.addAccount("alice", "pw", "");
  ScopedEnv e("KORVANE_CONTROL_URL", cp.url() + "/");
  // MustControlURL keeps the slash; Join is the one that takes it off, as the last check shows.
  EXPECT_EQ(MustControlURL(), cp.url() + "/");
  ScratchDir dir;
  JoinOptions o = accountOptions(cp, dir.str());
  // Blanks alone count as empty after trimming, so Join falls back to the variable, which has to
  // stay set until Join returns.
  o.ControlURL = " \t";
  auto r = Join(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->State.ControlURL, cp.url());
}

TEST(Join, SaveFailureIsReturnedAfterRegistering) {
  FakeControlPlane cp;
  cp.addAccount("alice", "pw", "");
  ScratchDir root;
  // A regular file stands where a folder is needed, so making file/sub fails.
  ASSERT_TRUE(platform::writeFile(root.file("file"), "x", 0600));
  auto r = Join(accountOptions(cp, root.file("file/sub")));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().contains("register failed"));
  // Nothing takes the registration back: the device stays with the fake although its key was not
  // saved.
  EXPECT_EQ(cp.devices().size(), 1u);
}

TEST(ApplyNetwork, CopiesOnlyAPresentNetwork) {
  LocalState s;
  s.NetworkID = "old";
  applyNetwork(s, std::nullopt);
  EXPECT_EQ(s.NetworkID, "old");
  applyNetwork(s, types::NetworkInfo{.ID = "n2", .Name = "Work", .Role = "member", .Personal = false});
  EXPECT_EQ(s.NetworkID, "n2");
  EXPECT_EQ(s.NetworkName, "Work");
  EXPECT_EQ(s.NetworkRole, "member");
  EXPECT_FALSE(s.NetworkPersonal);
}

}  // namespace
}  // namespace korvane::client
