/*
 * Drives a running service through the client's own API, and where that can't reach, through raw
 * HTTP, direct calls on the service and its SQLite file. Most tests follow one pattern: `signIn`
 * builds a first request, the answer is kept, and `sync` turns that kept answer into later
 * heartbeats that a test alters in one or two fields before sending. State builds up inside a
 * test, so the order of its requests matters, while each test starts with its own scratch
 * database. Time stands still unless a test moves `tick_`. The last two tests need no service and
 * check address, route and listen-flag parsing alone.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "app/text.h"
#include "base/ip_text.h"
#include "base/json.h"
#include "control_fixture.h"
#include "secrets.h"
#include "sqlite.h"
#include "validate.h"

namespace korvane::control {
namespace {

using testing::ControlFixture;

bool inMesh(const std::string& ip) {
  auto a = parseIPv4(ip);
  return a && (*a)[0] == 100 && ((*a)[1] & 0xc0) == 64;
}

// The pointer leads into the answer's own `Peers`, so the answer must be held in a variable for as
// long as the result is used. A device that is not listed gives nullptr.
const types::Peer* findPeer(const types::RegisterResponse& a, const std::string& id) {
  for (const auto& p : a.Peers) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

// Replaces the service's clock with one the test controls, so that last-seen times can be compared
// exactly and ordered without sleeping.
class ControlTest : public ControlFixture {
 protected:
  // The clock has to be set in the constructor: `SetUp` runs after it, and `startControl` hands
  // `clock_` to the service there. The lambda reads `tick_` at each call, so a test that assigns
  // 10 makes the running service see a time ten seconds after the base.
  ControlTest() {
    clock_ = [this] { return Time(std::chrono::seconds(1'800'000'000) + std::chrono::seconds(tick_.load())); };
  }
  // Seconds added to the fixed base time. Atomic because the test writes it while the server,
  // which answers on another thread, may be reading the clock.
  std::atomic<int> tick_{0};
};

// Follows two devices of one account at ticks 0, 10 and 20, so that each last-seen time in an
// answer can be traced to the request that set it.
TEST_F(ControlTest, SignUpSignInSyncAndPeersAsTheClientSeesThem) {
  auto k1 = keys();
  auto up = mustRegister(signIn("alice", "pw one", "laptop", k1.PublicKey, true));
  EXPECT_FALSE(up.Device.ID.empty());
  EXPECT_EQ(up.Device.Name, "laptop");
  EXPECT_EQ(up.Device.PublicKey, k1.PublicKey);
  EXPECT_TRUE(inMesh(up.Device.VirtualIP)) << up.Device.VirtualIP;
  EXPECT_EQ(up.Device.DisplayName, "alice");
  EXPECT_EQ(up.CIDR, "100.64.0.0/10");
  EXPECT_FALSE(up.Token.empty());
  // Both are optional in the answer and are dereferenced below, so the test must stop here if
  // either is absent.
  ASSERT_TRUE(up.User && up.Network);
  EXPECT_EQ(up.User->Username, "alice");
  EXPECT_TRUE(up.Network->Personal);
  EXPECT_TRUE(up.Network->Current);
  EXPECT_EQ(up.Network->Role, "owner");
  ASSERT_EQ(up.Networks.size(), 1u);
  // Compares the whole entry, so the network list and the current network can't disagree in any
  // compared field.
  EXPECT_EQ(up.Networks[0], *up.Network);
  EXPECT_TRUE(up.Peers.empty());

  // A second device of the same account signs in with the password and meets the first.
  tick_ = 10;
  auto k2 = keys();
  auto in = mustRegister(signIn("alice", "pw one", "desktop", k2.PublicKey));
  EXPECT_NE(in.Device.VirtualIP, up.Device.VirtualIP);
  EXPECT_NE(in.Token, up.Token);
  EXPECT_EQ(in.Network->ID, up.Network->ID);
  ASSERT_EQ(in.Peers.size(), 1u);
  EXPECT_EQ(in.Peers[0].ID, up.Device.ID);
  EXPECT_EQ(in.Peers[0].VirtualIP, up.Device.VirtualIP);
  EXPECT_EQ(in.Peers[0].Endpoints, std::vector<std::string>{"192.0.2.10:51820"});
  EXPECT_EQ(in.Peers[0].Account, "alice");
  // The laptop last called at tick 0. The desktop's sign-in at tick 10 must report that time and
  // not its own.
  EXPECT_EQ(in.Peers[0].LastSeenAt, up.Device.LastSeenAt);

  // The first one's heartbeat: same device, same address, its token echoed, the peer's
  // last-seen time as the service saw it, and its own last-seen time moved on.
  tick_ = 20;
  auto s = sync(up);
  s.Endpoints = {"192.0.2.99:51820"};
  auto again = mustRegister(s);
  EXPECT_EQ(again.Device.ID, up.Device.ID);
  EXPECT_EQ(again.Device.VirtualIP, up.Device.VirtualIP);
  EXPECT_EQ(again.Token, up.Token);
  EXPECT_EQ(again.Device.CreatedAt, up.Device.CreatedAt);
  // The laptop moved from tick 0 to tick 20, whereas its `CreatedAt` above had to stay the same.
  EXPECT_GT(again.Device.LastSeenAt, up.Device.LastSeenAt);
  ASSERT_EQ(again.Peers.size(), 1u);
  // The desktop has been silent since tick 10, so the laptop's call at tick 20 must not refresh
  // it.
  EXPECT_EQ(again.Peers[0].LastSeenAt, in.Device.LastSeenAt);
  // The laptop announced a new endpoint in its heartbeat; the desktop learns of it by its own next
  // one.
  auto seen = mustRegister(sync(in));
  ASSERT_EQ(seen.Peers.size(), 1u);
  EXPECT_EQ(seen.Peers[0].Endpoints, std::vector<std::string>{"192.0.2.99:51820"});
}

// Every refusal the client words: the status, the exact error text, and the user's sentence.
TEST_F(ControlTest, RefusalsCarryTheTextsTheClientWords) {
  auto a = mustRegister(signIn("alice", "secret", "a1", keys().PublicKey, true));
  auto b = mustRegister(signIn("bob", "secret", "b1", keys().PublicKey, true));
  // One unused key serves several cases below. That works because each of them must be refused: a
  // case that was accepted would register the key and change the reason the later ones fail.
  auto fresh = keys().PublicKey;

  // A valid heartbeat of alice's device with only the token replaced, so nothing else can be the
  // cause of the refusal.
  auto withToken = [&](std::string token) {
    auto r = sync(a);
    r.Token = std::move(token);
    return r;
  };
  // `text` is the start of the service's error and `sentence` is the complete wording
  // `app::humanize` makes of it for the user.
  struct Case {
    const char* what;
    types::RegisterRequest request;
    const char* text;
    const char* sentence;
  };
  // Bob's password is correct here, so the refusal can only come from the key, which belongs to
  // alice's device.
  auto stolenKey = signIn("bob", "secret", "b2", a.Device.PublicKey);
  // The same conflict from the other side: alice's token and key are valid, but the identifier is
  // that of bob's device.
  auto otherID = sync(a);
  otherID.DeviceID = b.Device.ID;
  auto badInvite = sync(a);
  badInvite.InviteCode = "NOPE1-NOPE2";
  auto badSetupKey = types::RegisterRequest{};
  badSetupKey.SetupKey = "NOPE1-NOPE2";
  badSetupKey.Name = "x";
  badSetupKey.PublicKey = fresh;
  // Bob's network exists, so this is refused for lack of membership and not because the identifier
  // is unknown.
  auto notMember = sync(a);
  notMember.NetworkID = b.Network->ID;
  auto blankUser = signIn("  ", "pw", "x", fresh, true);
  auto noPassword = signIn("carol", "", "x", fresh, true);
  std::vector<Case> cases = {
      {"taken user name", signIn("alice", "other", "x", fresh, true), "account exists",
       "这个用户名已经注册过了，请直接登录。"},
      {"blank user name", blankUser, "register rejected", "注册没有成功。请换一个用户名，或检查密码是否符合网站要求。"},
      {"empty password", noPassword, "register rejected", "注册没有成功。请换一个用户名，或检查密码是否符合网站要求。"},
      {"wrong password", signIn("alice", "wrong", "x", fresh), "invalid credentials", "用户名或密码不正确。"},
      {"unknown user", signIn("nobody", "secret", "x", fresh), "invalid credentials", "用户名或密码不正确。"},
      {"unknown token", withToken("deadbeef"), "invalid token", "登录已失效，请重新输入密码。"},
      {"unknown invite code", badInvite, "invalid setup_key", "邀请码不正确。请改用Orvenda的用户名和密码。"},
      {"unknown setup key", badSetupKey, "invalid setup_key", "邀请码不正确。请改用Orvenda的用户名和密码。"},
      {"key of another account's device", stolenKey, "already registered",
       "这台电脑的旧密钥已经登记过，请再登录一次。"},
      {"key with another device's identifier", otherID, "already registered",
       "这台电脑的旧密钥已经登记过，请再登录一次。"},
      {"network of another account", notMember, "not a member of that network",
       "控制面拒绝了这次请求：not a member of that network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = api().Register(c.request);
    ASSERT_FALSE(got.has_value());
    // Only the beginning has to match, so the service may add detail after the fixed text. The
    // user's sentence on the next line is compared in full.
    EXPECT_TRUE(got.error().message().rfind(c.text, 0) == 0) << got.error().message();
    EXPECT_EQ(app::humanize(got.error()), c.sentence);
  }

  // Invites go through their own call, which the table can't cover because it sends each case to
  // `Register`.
  auto invite = api().CreateInvite("deadbeef");
  ASSERT_FALSE(invite.has_value());
  EXPECT_EQ(invite.error().message(), "invalid token");

  // Nothing refused above was stored: the taken key still belongs to alice's device alone.
  auto still = mustRegister(sync(a));
  // The wrong-password and taken-name cases used alice's name with a new key. Had one of them been
  // stored, it would show up as a peer here.
  EXPECT_EQ(still.Device.ID, a.Device.ID);
  EXPECT_TRUE(still.Peers.empty());
}

// `b1` stays in bob's network and `a` in alice's as witnesses on both sides, while `b2` moves
// between them. Each move is checked from the mover's answer and from what the witnesses see
// afterwards.
TEST_F(ControlTest, InviteMovesADeviceBetweenNetworksAndBack) {
  auto a = mustRegister(signIn("alice", "pw", "a1", keys().PublicKey, true));
  auto b1 = mustRegister(signIn("bob", "pw", "b1", keys().PublicKey, true));
  auto b2 = mustRegister(signIn("bob", "pw", "b2", keys().PublicKey));
  // Establishes that `b1` sees `b2` before the move; without it, the empty list expected later
  // would prove nothing.
  ASSERT_EQ(mustRegister(sync(b1)).Peers.size(), 1u);

  auto invite = api().CreateInvite(a.Token);
  ASSERT_TRUE(invite.has_value()) << invite.error().message();
  EXPECT_EQ(invite->Code.size(), 11u);
  ASSERT_TRUE(invite->Network);
  EXPECT_EQ(invite->Network->ID, a.Network->ID);

  // Accepting an invite is an ordinary heartbeat with the code added, so the device keeps its
  // token, key and identifier.
  auto accept = sync(b2);
  accept.InviteCode = invite->Code;
  auto moved = mustRegister(accept);
  EXPECT_EQ(moved.Device.VirtualIP, b2.Device.VirtualIP) << "the address stays with the device";
  ASSERT_TRUE(moved.Network);
  EXPECT_EQ(moved.Network->ID, a.Network->ID);
  EXPECT_EQ(moved.Network->Role, "member");
  EXPECT_FALSE(moved.Network->Personal);
  ASSERT_EQ(moved.Networks.size(), 2u);
  EXPECT_TRUE(moved.Networks[0].Personal) << "the account's own network comes first";
  EXPECT_FALSE(moved.Networks[0].Current);
  EXPECT_TRUE(moved.Networks[1].Current);
  ASSERT_EQ(moved.Peers.size(), 1u);
  EXPECT_EQ(moved.Peers[0].ID, a.Device.ID);

  // The old peer loses it, the new one gains it; a following sync keeps it where it went.
  EXPECT_TRUE(mustRegister(sync(b1)).Peers.empty());
  auto seenByA = mustRegister(sync(a));
  ASSERT_NE(findPeer(seenByA, b2.Device.ID), nullptr);
  // `Account` names the owner of the device and not of the network: it is bob's device inside
  // alice's network.
  EXPECT_EQ(findPeer(seenByA, b2.Device.ID)->Account, "bob");
  // `sync` copies no network into the request, so the service itself must remember where the
  // device is. For the same reason the old answer `b2` can still be used to build the requests
  // below.
  EXPECT_EQ(mustRegister(sync(b2)).Network->ID, a.Network->ID);

  // Membership stays: bob may go back to it by its identifier after going home.
  auto home = sync(b2);
  // Takes the device home without naming a network; `b1` then sees it again.
  home.UsePersonal = true;
  EXPECT_EQ(mustRegister(home).Network->ID, b1.Network->ID);
  EXPECT_EQ(mustRegister(sync(b1)).Peers.size(), 1u);
  auto back = sync(b2);
  back.NetworkID = a.Network->ID;
  EXPECT_EQ(mustRegister(back).Network->ID, a.Network->ID);

  // An invite made from a device in a joined network invites into that network.
  auto second = api().CreateInvite(moved.Token);
  ASSERT_TRUE(second.has_value());
  // The invite names alice's network only because `back` has just returned the device there.
  // Without that step the device would still be in bob's own network.
  EXPECT_EQ(second->Network->ID, a.Network->ID);
  EXPECT_EQ(second->Network->Role, "member");
  EXPECT_NE(second->Code, invite->Code);

  // An invite code also serves as a setup key: the device enters that network without an
  // account and gets no session token.
  types::RegisterRequest setup;
  // This is the first code, already used by `b2` and followed by a second one, so using it up or
  // making another must not end it.
  setup.SetupKey = invite->Code;
  setup.Name = "kiosk";
  setup.PublicKey = keys().PublicKey;
  auto kiosk = mustRegister(setup);
  EXPECT_EQ(kiosk.Network->ID, a.Network->ID);
  EXPECT_TRUE(kiosk.Token.empty());
  EXPECT_FALSE(kiosk.User);
  // The kiosk has no token to present, so it repeats the same request. Its key must lead to the
  // existing device and not create a second one.
  EXPECT_EQ(mustRegister(setup).Device.ID, kiosk.Device.ID);
}

TEST_F(ControlTest, ExitNodeAndSubnetChoicesReachPeers) {
  auto a = mustRegister(signIn("alice", "pw", "a1", keys().PublicKey, true));
  // `signIn` already sets `ExitNodeSet` and `RoutesSet`, so filling in the values is enough for
  // the service to take them.
  auto r = signIn("alice", "pw", "gw", keys().PublicKey);
  r.ExitNode = true;
  r.AdvertisedRoutes = {"192.168.50.0/24", "fd00:1::/64"};
  auto gw = mustRegister(r);
  EXPECT_TRUE(gw.Device.ExitNode);
  EXPECT_EQ(gw.Device.Routes, r.AdvertisedRoutes);
  auto seen = mustRegister(sync(a));
  ASSERT_EQ(seen.Peers.size(), 1u);
  EXPECT_TRUE(seen.Peers[0].ExitNode);
  EXPECT_EQ(seen.Peers[0].Routes, r.AdvertisedRoutes);

  // Without the "set" flags the choice stays as it was; with them an absent value clears it.
  auto keep = sync(gw);
  // The values are emptied along with the flags. A service that looked at the values alone would
  // drop the choice, and the checks below would show it.
  keep.ExitNodeSet = false;
  keep.ExitNode = false;
  keep.RoutesSet = false;
  keep.AdvertisedRoutes.clear();
  auto kept = mustRegister(keep);
  EXPECT_TRUE(kept.Device.ExitNode);
  EXPECT_EQ(kept.Device.Routes, r.AdvertisedRoutes);
  // `sync` sets both flags and copies the gateway's current choices, so the values have to be
  // cleared by hand to ask for their removal.
  auto clear = sync(gw);
  clear.ExitNode = false;
  clear.AdvertisedRoutes.clear();
  auto cleared = mustRegister(clear);
  EXPECT_FALSE(cleared.Device.ExitNode);
  EXPECT_TRUE(cleared.Device.Routes.empty());
  EXPECT_FALSE(mustRegister(sync(a)).Peers[0].ExitNode);
}

// The answers form a chain: `again` replaces the session of `first`, and `rekeyed` continues from
// `again`. Later requests must be built from the newest answer, since the token in `first` no
// longer works.
TEST_F(ControlTest, AddressStaysWithTheDeviceAcrossSignInKeyChangeAndRestart) {
  auto k = keys();
  auto first = mustRegister(signIn("alice", "pw", "a1", k.PublicKey, true));
  auto other = mustRegister(signIn("alice", "pw", "a2", keys().PublicKey));

  // Signing in again with the kept key pair and identifier: same device, new session.
  auto r = signIn("alice", "pw", "a1", k.PublicKey);
  r.DeviceID = first.Device.ID;
  auto again = mustRegister(r);
  EXPECT_EQ(again.Device.ID, first.Device.ID);
  EXPECT_EQ(again.Device.VirtualIP, first.Device.VirtualIP);
  EXPECT_NE(again.Token, first.Token);
  auto old = api().Register(sync(first));
  ASSERT_FALSE(old.has_value()) << "the device's earlier session ended";
  EXPECT_EQ(old.error().message(), "invalid token");

  // A new key under the same identifier keeps the address.
  auto k2 = keys();
  // Only the key differs from a normal heartbeat; the token and the identifier tie the new key to
  // the old device.
  auto rekey = sync(again);
  rekey.PublicKey = k2.PublicKey;
  auto rekeyed = mustRegister(rekey);
  EXPECT_EQ(rekeyed.Device.ID, first.Device.ID);
  EXPECT_EQ(rekeyed.Device.VirtualIP, first.Device.VirtualIP);
  EXPECT_EQ(rekeyed.Device.PublicKey, k2.PublicKey);

  // Everything survives a restart of the service: the session, the devices, the addresses.
  stopControl();
  // The fixture reuses the same database file and the port it was given before, so the restarted
  // service finds its data again.
  startControl();
  auto after = mustRegister(sync(rekeyed));
  EXPECT_EQ(after.Device.VirtualIP, first.Device.VirtualIP);
  ASSERT_EQ(after.Peers.size(), 1u);
  EXPECT_EQ(after.Peers[0].VirtualIP, other.Device.VirtualIP);
  auto next = mustRegister(signIn("alice", "pw", "a3", keys().PublicKey));
  // Both earlier addresses are taken in the database. A service that began counting afresh after
  // the restart would hand one of them out again.
  EXPECT_NE(next.Device.VirtualIP, first.Device.VirtualIP);
  EXPECT_NE(next.Device.VirtualIP, other.Device.VirtualIP);
}

// Calls `addAccount` on the service directly, without HTTP, then signs in over HTTP to see what
// the account looks like to a client.
TEST_F(ControlTest, AccountsMadeAheadHaveNoDeviceYet) {
  ASSERT_TRUE(service_->addAccount("lin", "pw"));
  auto again = service_->addAccount("lin", "other");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "account exists");
  // A leading space in the name and an empty password are both refused.
  EXPECT_FALSE(service_->addAccount(" lin", "pw").has_value());
  EXPECT_FALSE(service_->addAccount("mei", "").has_value());
  auto first = mustRegister(signIn("lin", "pw", "laptop", keys().PublicKey));
  EXPECT_TRUE(first.Peers.empty());
  EXPECT_TRUE(first.Network->Personal);
  // "other" was the password of the refused second attempt, so this also shows that the attempt
  // did not overwrite the first one.
  auto wrong = api().Register(signIn("lin", "other", "laptop", keys().PublicKey));
  EXPECT_FALSE(wrong.has_value());
}

// Reads the database file itself, after stopping the service so that nothing else is using it.
TEST_F(ControlTest, PasswordsAndTokensAreStoredOnlyAsHashes) {
  auto a = mustRegister(signIn("alice", "correct horse", "a1", keys().PublicKey, true));
  stopControl();
  auto db = Database::open(dir_.file("control.db"));
  ASSERT_TRUE(db.has_value());
  auto s = (*db)->prepare("SELECT password_hash FROM accounts WHERE username = 'alice'");
  ASSERT_TRUE(s.has_value());
  // `value_or(false)` makes a failed query and a missing row fail alike, before the column is
  // read.
  ASSERT_TRUE(s->step().value_or(false));
  std::string hash = s->text(0);
  // The stored text starts with the method and the iteration count, here the fixture's 1000, which
  // lets a hash be checked later without knowing the settings it was made under.
  EXPECT_EQ(hash.rfind("pbkdf2-sha256$1000$", 0), 0u) << hash;
  EXPECT_EQ(hash.find("correct horse"), std::string::npos);
  auto t = (*db)->prepare("SELECT COUNT(*) FROM tokens WHERE hash = ?1");
  ASSERT_TRUE(t.has_value());
  t->bind(1, a.Token);
  // A COUNT query gives one row even when nothing matches, so this step must succeed; the result
  // is in the number.
  ASSERT_TRUE(t->step().value_or(false));
  EXPECT_EQ(t->integer(0), 0) << "the token itself is not stored";
  // Salted: the same password gives another hash.
  auto again = hashPassword("correct horse", testing::kTestIterations);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, hash);
  EXPECT_TRUE(verifyPassword("correct horse", hash));
  EXPECT_FALSE(verifyPassword("correct horsE", hash));
  // Empty text, zero iterations, another method and a field that is not base64: stored text that
  // can't be used must mean "wrong password" and not an error or a match.
  for (const char* broken : {"", "pbkdf2-sha256$0$AA==$AA==", "md5$1$x$y", "pbkdf2-sha256$1000$!!$AA=="}) {
    EXPECT_FALSE(verifyPassword("correct horse", broken)) << broken;
  }
}

// Outside input that is not a request: answered with a clear status and a JSON error body.
TEST_F(ControlTest, BadInputGetsClearStatuses) {
  // A plain HTTP client, because the client's API builds well-formed requests and could not send
  // these.
  httplib::Client http("127.0.0.1", port_);
  std::string key = keys().PublicKey;
  // One byte over the limit. Blanks alone are not JSON either, so getting 413 and not 400 shows
  // that the size is judged first.
  std::string big(kMaxBodyBytes + 1, ' ');
  struct Case {
    const char* what;
    const char* path;
    std::string contentType;
    std::string body;
    int status;
    const char* text;
  };
  // Builds a request that is complete up to `extra`, which must begin with its own comma:
  // `,"endpoints":{}` lands between the key and the closing brace. The added member is then the
  // only thing wrong with the body.
  auto req = [&](const std::string& extra) {
    return R"({"username":"u","password":"p","name":"n","public_key":")" + key + "\"" + extra + "}";
  };
  std::vector<Case> cases = {
      {"not JSON", "/api/v1/devices/register", "application/json", "{nope", 400, "bad request: "},
      {"empty body", "/api/v1/devices/register", "application/json", "", 400, "bad request: "},
      {"JSON array", "/api/v1/devices/register", "application/json", "[1,2]", 400, "bad request: "},
      {"number for a name", "/api/v1/devices/register", "application/json", R"({"name":5})", 400, "bad request: "},
      {"string for a flag", "/api/v1/accounts/register", "application/json", req(R"(,"create_account":"yes")"), 400,
       "bad request: "},
      {"object for endpoints", "/api/v1/devices/register", "application/json", req(R"(,"endpoints":{})"), 400,
       "bad request: "},
      {"bad public key", "/api/v1/devices/register", "application/json",
       R"({"username":"u","password":"p","name":"n","public_key":"abc"})", 400, "bad request: public key"},
      {"blank device name", "/api/v1/devices/register", "application/json",
       R"({"username":"u","password":"p","name":"  ","public_key":")" + key + "\"}", 400, "bad request: device name"},
      {"route with host bits", "/api/v1/devices/register", "application/json",
       req(R"(,"routes_set":true,"advertised_routes":["10.1.2.3/8"])"), 400, "bad request: advertised route"},
      {"route into the mesh", "/api/v1/devices/register", "application/json",
       req(R"(,"routes_set":true,"advertised_routes":["100.100.0.0/16"])"), 400, "bad request: advertised route"},
      {"default route", "/api/v1/devices/register", "application/json",
       req(R"(,"routes_set":true,"advertised_routes":["0.0.0.0/0"])"), 400, "bad request: advertised route"},
      {"invite token of the wrong type", "/api/v1/networks/invite", "application/json", R"({"token":7})", 400,
       "bad request: "},
      {"invite without token", "/api/v1/networks/invite", "application/json", "{}", 401, "invalid token"},
      {"huge body", "/api/v1/devices/register", "application/json", big, 413, "request body too large"},
      {"form instead of JSON", "/api/v1/devices/register", "application/x-www-form-urlencoded", "a=b", 415,
       "content type must be application/json"},
      {"unknown path", "/api/v1/devices/delete", "application/json", "{}", 404, "no such call"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = http.Post(c.path, c.body, c.contentType.c_str());
    // An empty result means no HTTP answer arrived at all, as opposed to an error status.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    auto j = json::parse(res->body);
    ASSERT_TRUE(j && j->is_object() && (*j)["error"].is_string()) << res->body;
    EXPECT_EQ((*j)["error"].get<std::string>().rfind(c.text, 0), 0u) << res->body;
  }
  // A GET is not one of the calls.
  auto get = http.Get("/api/v1/devices/register");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 404);
  // The service still works after all of it.
  mustRegister(signIn("alice", "pw", "a1", key, true));
}

// The fault file lets a test make the service misbehave while clients run against it.
TEST_F(ControlTest, FaultFileMakesCallsMisbehave) {
  // `SetUp` has already started a server without a fault file. The file's path is given when the
  // server is built, so it has to be replaced.
  stopControl();
  ServerOptions o;
  o.faultFile = dir_.file("fault");
  startControl(o);
  // The temporary stream empties the file, writes the text and closes it at the end of the
  // statement, so the new fault is on disk before the next request goes out.
  auto fault = [&](const std::string& text) { std::ofstream(dir_.file("fault")) << text; };
  auto r = signIn("alice", "pw", "a1", keys().PublicKey, true);

  // This text ends with a line break and the later ones do not; both forms must be understood.
  fault("garbage\n");
  auto garbage = api().Register(r);
  ASSERT_FALSE(garbage.has_value());
  fault("status 503");
  auto unavailable = api().Register(r);
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().message(), "503 Service Unavailable: fault injected by korvane-control");
  // Garbage and error statuses never reach the service: the sign-up is still to be made.
  fault("");
  // The same sign-up request again: had one of the two failed calls created the account, this
  // would answer "account exists".
  auto ok = api().Register(r);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();

  // A slow answer comes after the client has given up.
  fault("slow 3");
  // The client waits 500 milliseconds for an answer held back 3 seconds, a margin wide enough that
  // a loaded machine does not change the outcome.
  client::API impatient{server_->url(), platform::newHttpClient(std::chrono::milliseconds(500))};
  auto slow = impatient.Register(sync(*ok));
  ASSERT_FALSE(slow.has_value());
  EXPECT_NE(slow.error().message().find("timeout"), std::string::npos) << slow.error().message();
  // Reads the file directly, without a request. A missing, negative or too long delay, an
  // impossible status and unknown words all count as no fault, so a mistyped file leaves the
  // service answering normally.
  for (const char* ignored : {"", "slow", "slow -1", "slow 301", "status 42", "whatever"}) {
    fault(ignored);
    EXPECT_EQ(readFault(dir_.file("fault")).kind, Fault::Kind::None) << ignored;
  }
}

TEST(ControlValidate, RoutesAndAddresses) {
  struct Case {
    const char* cidr;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"10.0.0.0/8", true},
                                         {"192.168.1.0/24", true},
                                         {"192.168.1.7/32", true},
                                         {"fd00::/8", true},
                                         {"100.128.0.0/10", true},
                                         {"100.0.0.0/8", false},
                                         {"100.64.5.0/24", false},
                                         {"10.0.0.1/8", false},
                                         {"10.0.0.0/33", false},
                                         {"10.0.0.0/-1", false},
                                         {"10.0.0.0/+8", false},
                                         {"10.0.0.0", false},
                                         {"::/0", false},
                                         {"fd00::1/8", false},
                                         {"host/24", false}}) {
    // `checkRoute` returns a value when it refuses a route, so an empty result means the route is
    // accepted.
    EXPECT_EQ(!checkRoute(c.cidr).has_value(), c.ok) << c.cidr;
  }
  EXPECT_EQ(meshAddress(1), "100.64.0.1");
  EXPECT_EQ(nextMeshIndex(0), 1);
  EXPECT_EQ(nextMeshIndex(254), 257) << "100.64.0.255 and 100.64.1.0 are passed over";
  EXPECT_EQ(meshAddress(*nextMeshIndex(254)), "100.64.1.1");
  // A /10 leaves 22 bits, so the indexes end at (1 << 22) - 1, which is 100.127.255.255. One below
  // it is the last address a device can get, and asking for the next gives nothing instead of
  // wrapping round.
  EXPECT_EQ(meshAddress((1 << 22) - 2), "100.127.255.254");
  EXPECT_FALSE(nextMeshIndex((1 << 22) - 2).has_value());
}

TEST(ControlListen, AddressFlag) {
  // `value_or` with an empty pair turns an unexpected refusal into a plain mismatch, so the value
  // is never read when there is none.
  EXPECT_EQ(splitListenAddress("127.0.0.1:8080").value_or(std::pair<std::string, int>{}),
            (std::pair<std::string, int>{"127.0.0.1", 8080}));
  // The brackets are removed from an IPv6 address, and port 0 is allowed, as the request for a
  // port picked by the system.
  EXPECT_EQ(splitListenAddress("[::1]:0").value_or(std::pair<std::string, int>{}),
            (std::pair<std::string, int>{"::1", 0}));
  // 65536 is one above the highest port. "::1:80" is refused because without brackets nothing
  // shows where the address ends, and "[::1]80" lacks the colon before the port.
  for (const char* bad : {"127.0.0.1", ":80", "1.2.3.4:65536", "1.2.3.4:x", "::1:80", "[::1]80", "1.2.3.4:-1"}) {
    EXPECT_FALSE(splitListenAddress(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace korvane::control
