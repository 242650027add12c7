/*
 * Answers each call by turning a JSON body into a Reply, with SQLite as the only lasting state.
 * Decoding, checks and password hashing come first, without mu_; the *Locked methods then do the
 * database work while their caller holds it. Each of those changes runs in one transaction whose
 * commit is the last database step, so an early return leaves it uncommitted. Expected refusals
 * travel as ordinary Reply values with their own status, while database and other internal errors
 * travel as the error of a Result or Status, which the two public request methods turn into a 500.
 */
#include "service.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "base/json.h"
#include "secrets.h"
#include "sqlite.h"
#include "validate.h"

namespace korvane::control {
namespace {

// Executed on every open, so each statement has to tolerate an existing database. IF NOT EXISTS
// also means that editing a table here does not change one already on disk. The endpoints and
// routes columns hold JSON arrays as text. No foreign keys are declared: references such as
// members.network_id stay valid because the code inserts matching rows within one transaction.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS accounts(
  username TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  personal_network TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS networks(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  owner TEXT NOT NULL,
  personal INTEGER NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS members(
  network_id TEXT NOT NULL,
  username TEXT NOT NULL,
  role TEXT NOT NULL,
  joined_at INTEGER NOT NULL,
  PRIMARY KEY(network_id, username));
CREATE TABLE IF NOT EXISTS devices(
  id TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  name TEXT NOT NULL,
  public_key TEXT NOT NULL UNIQUE,
  address_index INTEGER NOT NULL UNIQUE,
  endpoints TEXT NOT NULL,
  network_id TEXT NOT NULL,
  exit_node INTEGER NOT NULL,
  routes TEXT NOT NULL,
  last_seen_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS devices_by_network ON devices(network_id);
CREATE TABLE IF NOT EXISTS tokens(
  hash TEXT PRIMARY KEY,
  username TEXT NOT NULL,
  device_id TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS invites(
  code TEXT PRIMARY KEY,
  network_id TEXT NOT NULL,
  created_by TEXT NOT NULL,
  created_at INTEGER NOT NULL);
)sql";

// Goes through the JSON library so that quotes or control characters in a message are escaped.
std::string errorBody(std::string_view text) {
  json::Json j = json::Json::object();
  j["error"] = std::string(text);
  return json::dumpCompact(j);
}

// Inside a function returning Result<Reply> this counts as success, so the caller sends the status
// unchanged. Returning err() there instead would reach the client as a 500.
Reply fail(int status, std::string_view text) { return Reply{status, errorBody(text)}; }

// Times are stored as the bare tick count of Duration. Changing that unit would silently give
// every stored row a different meaning.
std::int64_t toStored(Time t) { return t.time_since_epoch().count(); }
Time fromStored(std::int64_t v) { return Time(Duration(v)); }

// An empty list is stored as "[]", which satisfies the NOT NULL columns.
std::string listText(const std::vector<std::string>& list) {
  json::Json a = json::Json::array();
  for (const auto& s : list) a.push_back(s);
  return json::dumpCompact(a);
}

// Tolerant inverse of listText: text that is not a JSON array gives an empty list, and elements
// that are not strings are dropped, so ["a", 7] reads back as one entry, "a".
std::vector<std::string> listFrom(const std::string& text) {
  std::vector<std::string> out;
  auto j = json::parse(text);
  if (!j || !j->is_array()) return out;
  for (const auto& v : *j) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// A password check that takes as long for a missing account as for a wrong password, so the
// time of a refusal does not tell whether the user name exists.
const std::string& dummyHash(int iterations) {
  // Computed once per process; the iteration count of the first call wins and later arguments are
  // ignored.
  static const std::string hash = hashPassword("not a password", iterations).value_or("");
  return hash;
}

// Leaves the whole Result in `var`, so the value is read as *var. It expands to several statements
// and declares a name in the enclosing scope: it cannot be the unbraced body of an `if`, and
// reusing a name needs a new block, which is why some queries below sit in their own braces.
#define TRY(var, expr)                     \
  auto var = (expr);                       \
  if (!var) return std::unexpected(var.error())
// The do/while makes this a single statement and keeps s_ local, so it can be repeated within one
// scope.
#define TRY_STATUS(expr)                        \
  do {                                          \
    if (auto s_ = (expr); !s_) return err(s_.error()); \
  } while (0)

}  // namespace

// Who a registration speaks for.
struct Service::Principal {
  // Selects which of the fields below are filled; the others stay empty.
  enum class Kind { NewAccount, Password, Token, SetupKey } kind;
  // Known from the start for NewAccount and Password, filled in by registerLocked for Token, and
  // empty throughout for SetupKey. It is also what a new device gets as its owner, so devices
  // enrolled with a setup key have an empty owner.
  std::string username;     // accounts
  std::string passwordHash;  // NewAccount: the hash to store
  std::string token;        // Token: as sent, echoed in the answer
  std::string setupKey;     // SetupKey
};

// One row of the devices table. A device is in one network at a time, and its owner, address index
// and creation time do not change once the row exists.
struct Service::Device {
  std::string id;
  std::string owner;
  std::string name;
  std::string publicKey;
  // Position in the mesh range; meshAddress turns it into the address clients see.
  std::int64_t addressIndex = 0;
  std::vector<std::string> endpoints;
  std::string networkID;
  bool exitNode = false;
  std::vector<std::string> routes;
  Time lastSeen = kZeroTime;
  Time created = kZeroTime;
};

namespace {

// The order is a contract with deviceFrom, which reads columns 0 to 10 by position. A query that
// needs more must append it after these, as the peer query does with column 11.
constexpr const char* kDeviceColumns =
    "id, owner, name, public_key, address_index, endpoints, network_id, exit_node, routes, last_seen_at, "
    "created_at";

// A template because Service::Device is private: a free function cannot name it, but a member of
// Service can pass it as D. The statement must be standing on a row.
template <class D>
D deviceFrom(const Statement& s) {
  D d;
  d.id = s.text(0);
  d.owner = s.text(1);
  d.name = s.text(2);
  d.publicKey = s.text(3);
  d.addressIndex = s.integer(4);
  d.endpoints = listFrom(s.text(5));
  d.networkID = s.text(6);
  d.exitNode = s.integer(7) != 0;
  d.routes = listFrom(s.text(8));
  d.lastSeen = fromStored(s.integer(9));
  d.created = fromStored(s.integer(10));
  return d;
}

// `where` is pasted into the SQL, so it must be a column name fixed in the code; `value` is bound.
// Both columns used, id and public_key, are unique, so one step is enough. No match is an empty
// optional, distinct from a database error.
template <class D>
Result<std::optional<D>> findDevice(Database& db, const char* where, std::string_view value) {
  TRY(s, db.prepare(std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE " + where + " = ?1"));
  s->bind(1, value);
  TRY(row, s->step());
  if (!*row) return std::optional<D>();
  return std::optional<D>(deviceFrom<D>(*s));
}

// One value of a one-row query, or nullopt when there is no row.
Result<std::optional<std::string>> lookup(Database& db, std::string_view sql, std::string_view a,
                                          std::string_view b = {}) {
  TRY(s, db.prepare(sql));
  s->bind(1, a);
  // An empty `b` stays unbound, which SQLite treats as NULL; a comparison of ?2 with = then
  // matches no row.
  if (!b.empty()) s->bind(2, b);
  TRY(row, s->step());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(s->text(0));
}

// The network as the account sees it.
Result<types::NetworkInfo> networkInfo(Database& db, const std::string& networkID, const std::string& username) {
  // The LEFT JOIN keeps the network's row when the user has no membership, as with a setup key,
  // and the role then falls back to 'member'.
  TRY(s, db.prepare(
             "SELECT n.name, n.owner, n.personal, COALESCE(m.role, 'member') FROM networks n "
             "LEFT JOIN members m ON m.network_id = n.id AND m.username = ?2 WHERE n.id = ?1"));
  s->bind(1, networkID).bind(2, username);
  TRY(row, s->step());
  // Callers pass identifiers taken from the database, so a miss means inconsistent data and is an
  // error, not a refusal.
  if (!*row) return err("database: network " + networkID + " is missing");
  types::NetworkInfo n;
  n.ID = networkID;
  n.Name = s->text(0);
  n.Role = s->text(3);
  // Personal is relative to the viewer: the owner sees true, while a guest who joined the same
  // network by invite sees false.
  n.Personal = s->integer(2) != 0 && s->text(1) == username;
  return n;
}

}  // namespace

Service::Service(ServiceOptions options, std::unique_ptr<Database> db)
    : options_(std::move(options)), db_(std::move(db)) {}

// Defined here because destroying the unique_ptr needs the complete Database type, which the
// header only forward-declares.
Service::~Service() = default;

// The sole way to get a Service, as the constructor is private. Options are checked before the
// database is opened, so a bad configuration creates no file, and the schema is in place before
// the caller gets the object.
Result<std::unique_ptr<Service>> Service::open(ServiceOptions options) {
  if (options.passwordIterations < 1) return err("password iterations must be at least 1");
  if (!options.relaySecret.empty()) {
    if (options.relay.empty()) return err("a relay secret needs a relay address (turn:host:port)");
    if (auto bad = checkTurnURL(options.relay)) return err("relay: " + *bad);
    // Exactly 60 seconds is accepted; 59 is refused.
    if (options.relayCredentialLifetime < std::chrono::seconds(60)) {
      return err("relay credentials must last at least a minute");
    }
  }
  TRY(db, Database::open(options.databasePath));
  // Plain new, since make_unique cannot reach the private constructor.
  std::unique_ptr<Service> s(new Service(std::move(options), std::move(*db)));
  if (Status m = s->migrate(); !m) return err(m.error());
  // Made once up front, so the first refused sign-in is not slower than the next ones.
  (void)dummyHash(s->options_.passwordIterations);
  return s;
}

Status Service::migrate() { return db_->exec(kSchema); }

Time Service::now() const { return options_.clock ? options_.clock() : systemNow(); }

// Settles who is asking, then hands over to registerLocked. A sign-up looks at user name and
// password alone; otherwise a token takes precedence over a user name, and a user name over a
// setup key. Tokens and setup keys are merely recorded here and looked up later, inside the
// transaction.
Reply Service::registerDevice(std::string_view body, bool createAccount) {
  auto decoded = types::decodeRegisterRequest(body);
  if (!decoded) return fail(400, "bad request: " + decoded.error().message());
  const types::RegisterRequest& r = *decoded;
  if (auto bad = checkRequest(r)) return fail(400, "bad request: " + *bad);

  // The slow password work happens here, before the database lock is taken.
  Principal who{};
  if (createAccount) {
    if (auto bad = checkNewUsername(r.Username)) return fail(400, "register rejected: " + *bad);
    if (r.Password.empty()) return fail(400, "register rejected: password is empty");
    // Whether the name is taken is decided later, in the transaction that inserts it, so a
    // duplicate sign-up also pays for this hash.
    auto hash = hashPassword(r.Password, options_.passwordIterations);
    if (!hash) return fail(500, hash.error().message());
    who = Principal{Principal::Kind::NewAccount, r.Username, *hash, {}, {}};
  } else if (!r.Token.empty()) {
    who = Principal{Principal::Kind::Token, {}, {}, r.Token, {}};
  } else if (!r.Username.empty()) {
    // Copied out so that the lock can be released before the slow verification; holding it would
    // stall every other call.
    std::optional<std::string> stored;
    {
      std::lock_guard lock(mu_);
      auto found = lookup(*db_, "SELECT password_hash FROM accounts WHERE username = ?1", r.Username);
      if (!found) return fail(500, found.error().message());
      stored = *found;
    }
    // Verification runs before `stored` is tested, so both kinds of refusal do the same work. The
    // test of `stored` is still needed: without it, the password behind the dummy hash would be
    // accepted for a missing account.
    bool ok = verifyPassword(r.Password, stored ? *stored : dummyHash(options_.passwordIterations));
    if (!stored || !ok) return fail(401, "invalid credentials");
    who = Principal{Principal::Kind::Password, r.Username, {}, {}, {}};
  } else if (!r.SetupKey.empty()) {
    who = Principal{Principal::Kind::SetupKey, {}, {}, {}, r.SetupKey};
  } else {
    return fail(401, "invalid credentials: give a user name and password, a token or a setup key");
  }

  std::lock_guard lock(mu_);
  auto reply = registerLocked(r, who);
  if (!reply) return fail(500, reply.error().message());
  return *reply;
}

// Requires mu_ to be held; the mutex is not recursive, so nothing called from here may lock it
// again. Steps run in dependency order: identity, device, network, the device row, the session and
// finally the answer, which reads back what was just written. `who` is updated when a token is
// resolved to its user.
Result<Reply> Service::registerLocked(const types::RegisterRequest& r, Principal& who) {
  Database& db = *db_;
  // Read once so that all rows and the relay expiry share one instant; a new device has equal
  // creation and last-seen times.
  const Time t = now();
  Transaction tx(db);
  TRY_STATUS(tx.begun());

  // ---- who is asking ----
  std::string newSessionToken;
  std::string setupNetwork;
  switch (who.kind) {
    case Principal::Kind::NewAccount: {
      // This check and the insert happen under one lock and transaction, so two sign-ups for the
      // same name through this service cannot both pass.
      TRY(exists, lookup(db, "SELECT username FROM accounts WHERE username = ?1", who.username));
      if (*exists) return fail(409, "account exists");
      TRY_STATUS(insertAccountLocked(who.username, who.passwordHash, t));
      break;
    }
    case Principal::Kind::Token: {
      TRY(user, lookup(db, "SELECT username FROM tokens WHERE hash = ?1", tokenHash(who.token)));
      if (!*user) return fail(401, "invalid token");
      who.username = **user;
      break;
    }
    // The password was already verified in registerDevice.
    case Principal::Kind::Password:
      break;
    case Principal::Kind::SetupKey: {
      // Setup keys and invite codes are the same rows of invites; using one does not delete it.
      TRY(net, lookup(db, "SELECT network_id FROM invites WHERE code = ?1", who.setupKey));
      if (!*net) return fail(401, "invalid setup_key");
      setupNetwork = **net;
      break;
    }
  }
  const bool account = who.kind != Principal::Kind::SetupKey;
  std::string displayName;
  std::string personal;
  if (account) {
    TRY(s, db.prepare("SELECT display_name, personal_network FROM accounts WHERE username = ?1"));
    s->bind(1, who.username);
    TRY(row, s->step());
    // A new account finds the row inserted above in the same transaction. For the other kinds the
    // row is checked again, because the lock was free between verification and this point.
    if (!*row) return fail(401, who.kind == Principal::Kind::Token ? "invalid token" : "invalid credentials");
    displayName = s->text(0);
    personal = s->text(1);
  }

  // ---- which device ----
  // A key belongs to one device for good; the identifier only matters when the key is new to
  // us, where it lets a device of the same owner change its key and keep its address.
  Device dev;
  TRY(byKey, findDevice<Device>(db, "public_key", r.PublicKey));
  if (*byKey) {
    // A known key must come from its owner and, if an identifier is sent, name the same device.
    // For example, a key enrolled under an account and then sent with a setup key gets 409, since
    // the empty user name differs from the owner.
    if ((*byKey)->owner != who.username || (!r.DeviceID.empty() && r.DeviceID != (*byKey)->id)) {
      return fail(409, "already registered");
    }
    dev = **byKey;
  } else {
    std::optional<Device> byID;
    if (!r.DeviceID.empty()) {
      TRY(found, findDevice<Device>(db, "id", r.DeviceID));
      // An identifier that is unknown or belongs to someone else is not refused: the request goes
      // on as a new device with a fresh identifier.
      if (*found && (*found)->owner == who.username) byID = **found;
    }
    if (byID) {
      dev = *byID;
      dev.publicKey = r.PublicKey;
    } else {
      TRY(id, newID("dev-"));
      // An aggregate without GROUP BY yields exactly one row, even on an empty table, where
      // COALESCE makes it 0. That is why the row flag goes unused.
      TRY(last, db.prepare("SELECT COALESCE(MAX(address_index), 0) FROM devices"));
      TRY(row, last->step());
      (void)row;
      auto index = nextMeshIndex(last->integer(0));
      if (!index) return fail(503, "address pool exhausted");
      dev.id = *id;
      dev.owner = who.username;
      dev.publicKey = r.PublicKey;
      dev.addressIndex = *index;
      // A starting value for new devices, which the choice below may replace.
      dev.networkID = account ? personal : setupNetwork;
      dev.created = t;
    }
  }

  // ---- which network ----
  if (!account) {
    // For accounts the order is invite code, network identifier, then the personal flag. With none
    // of them the device stays put: a known device keeps its stored network and a new one keeps
    // the personal network set above. A setup key overrides all three.
    dev.networkID = setupNetwork;
  } else if (!r.InviteCode.empty()) {
    TRY(net, lookup(db, "SELECT network_id FROM invites WHERE code = ?1", r.InviteCode));
    if (!*net) return fail(400, "invalid setup_key");
    // OR IGNORE leaves an existing membership untouched, so an owner who redeems a code for their
    // own network keeps the 'owner' role and the original join time.
    TRY(mem, db.prepare(
                 "INSERT OR IGNORE INTO members(network_id, username, role, joined_at) VALUES(?1, ?2, 'member', ?3)"));
    mem->bind(1, **net).bind(2, who.username).bind(3, toStored(t));
    TRY_STATUS(mem->run());
    dev.networkID = **net;
  } else if (!r.NetworkID.empty()) {
    // Just the presence of a row matters here; the role itself is not examined.
    TRY(role, lookup(db, "SELECT role FROM members WHERE network_id = ?1 AND username = ?2", r.NetworkID,
                     who.username));
    if (!*role) return fail(403, "not a member of that network");
    dev.networkID = r.NetworkID;
  } else if (r.UsePersonal) {
    dev.networkID = personal;
  }

  // ---- what it tells about itself ----
  dev.name = r.Name;
  dev.endpoints = r.Endpoints;
  dev.lastSeen = t;
  if (r.ExitNodeSet) dev.exitNode = r.ExitNode;
  if (r.RoutesSet) dev.routes = r.AdvertisedRoutes;
  {
    // Inserts a new device or updates a known one by id. Owner, address_index and created_at are
    // left out of the update, which keeps a device's address stable. A public key held by another
    // row would break the UNIQUE constraint and fail the call; the lookup by key above rules that
    // out.
    TRY(up, db.prepare(
                "INSERT INTO devices(id, owner, name, public_key, address_index, endpoints, network_id, exit_node, "
                "routes, last_seen_at, created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
                "ON CONFLICT(id) DO UPDATE SET name = ?3, public_key = ?4, endpoints = ?6, network_id = ?7, "
                "exit_node = ?8, routes = ?9, last_seen_at = ?10"));
    up->bind(1, dev.id).bind(2, dev.owner).bind(3, dev.name).bind(4, dev.publicKey).bind(5, dev.addressIndex);
    up->bind(6, listText(dev.endpoints)).bind(7, dev.networkID).bind(8, std::int64_t{dev.exitNode});
    up->bind(9, listText(dev.routes)).bind(10, toStored(dev.lastSeen)).bind(11, toStored(dev.created));
    TRY_STATUS(up->run());
  }

  // ---- the session ----
  if (who.kind == Principal::Kind::NewAccount || who.kind == Principal::Kind::Password) {
    TRY(token, newToken());
    newSessionToken = *token;
    // One session per device: signing in again ends the device's earlier one.
    TRY(del, db.prepare("DELETE FROM tokens WHERE device_id = ?1"));
    del->bind(1, dev.id);
    TRY_STATUS(del->run());
    TRY(ins, db.prepare("INSERT INTO tokens(hash, username, device_id, created_at) VALUES(?1, ?2, ?3, ?4)"));
    ins->bind(1, tokenHash(*token)).bind(2, who.username).bind(3, dev.id).bind(4, toStored(t));
    TRY_STATUS(ins->run());
  } else if (who.kind == Principal::Kind::Token) {
    // The token follows the device that last used it. inviteLocked relies on this link to find the
    // network an invite is for.
    TRY(upd, db.prepare("UPDATE tokens SET device_id = ?2 WHERE hash = ?1"));
    upd->bind(1, tokenHash(who.token)).bind(2, dev.id);
    TRY_STATUS(upd->run());
  }

  // ---- the answer ----
  types::RegisterResponse out;
  out.Device.ID = dev.id;
  out.Device.Name = dev.name;
  out.Device.PublicKey = dev.publicKey;
  out.Device.VirtualIP = meshAddress(dev.addressIndex);
  out.Device.Endpoints = dev.endpoints;
  out.Device.LastSeenAt = dev.lastSeen;
  out.Device.CreatedAt = dev.created;
  out.Device.Owner = dev.owner;
  out.Device.DisplayName = displayName;
  out.Device.NetworkID = dev.networkID;
  out.Device.ExitNode = dev.exitNode;
  out.Device.Routes = dev.routes;
  {
    // Peers are the other devices of the network chosen above, in address order. The appended
    // column 11 is the owner's display name, empty when the owner has no account.
    TRY(s, db.prepare(std::string("SELECT ") + kDeviceColumns +
                      ", COALESCE((SELECT display_name FROM accounts WHERE username = owner), '') FROM devices "
                      "WHERE network_id = ?1 AND id != ?2 ORDER BY address_index"));
    s->bind(1, dev.networkID).bind(2, dev.id);
    for (;;) {
      TRY(row, s->step());
      if (!*row) break;
      Device d = deviceFrom<Device>(*s);
      types::Peer p;
      p.ID = d.id;
      p.Name = d.name;
      p.PublicKey = d.publicKey;
      p.VirtualIP = meshAddress(d.addressIndex);
      p.Endpoints = d.endpoints;
      p.LastSeenAt = d.lastSeen;
      p.Account = d.owner;
      p.DisplayName = s->text(11);
      p.ExitNode = d.exitNode;
      p.Routes = d.routes;
      out.Peers.push_back(std::move(p));
    }
  }
  out.Relay = options_.relay;
  // Credentials are tied to this device's identifier and run from `t`, so each successful
  // registration or sync renews them.
  if (!options_.relaySecret.empty()) {
    out.RelayCredentials =
        relayCredentials(options_.relaySecret, dev.id, relayExpiry(t, options_.relayCredentialLifetime));
  }
  out.CIDR = kMeshCIDR;
  TRY(current, networkInfo(db, dev.networkID, who.username));
  current->Current = true;
  out.Network = *current;
  if (account) {
    // The database holds just the hash, so a token can be returned only from the request or from
    // the one generated in this call.
    out.Token = who.kind == Principal::Kind::Token ? who.token : newSessionToken;
    out.User = types::Account{who.username, displayName};
    // The comparison yields 1 or 0, so DESC puts the personal network first; the rest follow by
    // join time, then name. The inner join skips memberships whose network row is gone, which
    // would make networkInfo fail.
    TRY(s, db.prepare(
               "SELECT m.network_id FROM members m JOIN networks n ON n.id = m.network_id WHERE m.username = ?1 "
               "ORDER BY (n.id = ?2) DESC, m.joined_at, n.name"));
    s->bind(1, who.username).bind(2, personal);
    for (;;) {
      TRY(row, s->step());
      if (!*row) break;
      TRY(info, networkInfo(db, s->text(0), who.username));
      info->Current = info->ID == dev.networkID;
      out.Networks.push_back(*info);
    }
  } else {
    out.Network->Role = "member";
  }
  // Commits before the reply is encoded, so a client is not given a token or address whose row was
  // not stored.
  TRY_STATUS(tx.commit());
  return Reply{200, types::encodeRegisterResponse(out)};
}

// The caller must hold mu_, have a transaction open and have checked that the name is free; a
// duplicate would otherwise surface as a constraint error instead of "account exists". The three
// rows belong together: registerLocked reads personal_network from the account, and the membership
// row makes that network show up in the user's list.
Status Service::insertAccountLocked(const std::string& username, const std::string& passwordHash, Time t) {
  Database& db = *db_;
  TRY(netID, newID("net-"));
  TRY(ins, db.prepare("INSERT INTO networks(id, name, owner, personal, created_at) VALUES(?1, ?2, ?3, 1, ?4)"));
  ins->bind(1, *netID).bind(2, username + " 的网络").bind(3, username).bind(4, toStored(t));
  TRY_STATUS(ins->run());
  // ?1 is used twice, so the display name starts out as the user name.
  TRY(acc, db.prepare(
               "INSERT INTO accounts(username, display_name, password_hash, personal_network, created_at) "
               "VALUES(?1, ?1, ?2, ?3, ?4)"));
  acc->bind(1, username).bind(2, passwordHash).bind(3, *netID).bind(4, toStored(t));
  TRY_STATUS(acc->run());
  TRY(mem, db.prepare("INSERT INTO members(network_id, username, role, joined_at) VALUES(?1, ?2, 'owner', ?3)"));
  mem->bind(1, *netID).bind(2, username).bind(3, toStored(t));
  TRY_STATUS(mem->run());
  return {};
}

// Applies the same name rule and hashing as a sign-up but reports failures as a Status, and
// creates neither device nor session. Hashing again comes before the lock.
Status Service::addAccount(const std::string& username, const std::string& password) {
  if (auto bad = checkNewUsername(username)) return err("register rejected: " + *bad);
  // No request is decoded here, so checkRequest does not run and the length is checked directly;
  // exactly kMaxPasswordBytes is accepted.
  if (password.empty() || password.size() > kMaxPasswordBytes) return err("register rejected: bad password length");
  TRY(hash, hashPassword(password, options_.passwordIterations));
  std::lock_guard lock(mu_);
  Transaction tx(*db_);
  TRY_STATUS(tx.begun());
  TRY(exists, lookup(*db_, "SELECT username FROM accounts WHERE username = ?1", username));
  if (*exists) return err("account exists");
  TRY_STATUS(insertAccountLocked(username, *hash, now()));
  return tx.commit();
}

// A token of the wrong type, such as 5, is a malformed request and gets 400. A missing, null or
// empty one counts as not signed in and gets 401.
Reply Service::createInvite(std::string_view body) {
  auto j = json::parse(body);
  if (!j) return fail(400, "bad request: " + j.error().message());
  if (!j->is_object()) return fail(400, "bad request: the body is not a JSON object");
  auto it = j->find("token");
  if (it != j->end() && !it->is_string() && !it->is_null()) return fail(400, "bad request: token is not a string");
  std::string token = (it != j->end() && it->is_string()) ? it->get<std::string>() : std::string();
  // An oversized token is refused before it is hashed or the lock is taken.
  if (token.empty() || token.size() > kMaxFieldBytes) return fail(401, "invalid token");
  std::lock_guard lock(mu_);
  auto reply = inviteLocked(token);
  if (!reply) return fail(500, reply.error().message());
  return *reply;
}

// Requires mu_ to be held.
Result<Reply> Service::inviteLocked(std::string_view token) {
  Database& db = *db_;
  Transaction tx(db);
  TRY_STATUS(tx.begun());
  // The invite is for the network the token's device is in at this moment, so switching networks
  // changes what the next invite opens. If the device row is missing, the LEFT JOIN gives NULL and
  // the account's personal network is used.
  TRY(s, db.prepare(
             "SELECT t.username, COALESCE(d.network_id, a.personal_network) FROM tokens t "
             "JOIN accounts a ON a.username = t.username LEFT JOIN devices d ON d.id = t.device_id "
             "WHERE t.hash = ?1"));
  s->bind(1, tokenHash(token));
  TRY(row, s->step());
  if (!*row) return fail(401, "invalid token");
  std::string username = s->text(0);
  std::string network = s->text(1);
  TRY(code, newInviteCode());
  // The code is the primary key, so a repeated random code fails the insert and the call instead
  // of redirecting an earlier invite.
  TRY(ins, db.prepare("INSERT INTO invites(code, network_id, created_by, created_at) VALUES(?1, ?2, ?3, ?4)"));
  ins->bind(1, *code).bind(2, network).bind(3, username).bind(4, toStored(now()));
  TRY_STATUS(ins->run());
  TRY(info, networkInfo(db, network, username));
  TRY_STATUS(tx.commit());
  types::InviteAnswer answer;
  answer.Code = *code;
  answer.Network = *info;
  return Reply{200, types::encodeJson(answer)};
}

}  // namespace korvane::control
