// The development control plane's service: accounts with hashed passwords, a personal network
// per account, networks joined with invite codes, devices with addresses in 100.64.0.0/10 that
// stay with them, and session tokens. It answers the three calls of the client (sign-up,
// register/sync/switch, invite) from their JSON bodies and keeps everything in SQLite, so it
// survives a restart. Thread-safe: calls may come from many threads; password hashing runs
// outside the database lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "relay.h"
#include "types/records.h"

namespace korvane::control {

class Database;

// A status and a JSON body; failures carry {"error": "<text>"}.
struct Reply {
  int status = 200;
  std::string body;
};

struct ServiceOptions {
  std::string databasePath;
  // PBKDF2 rounds for new password hashes; existing hashes keep their own count.
  int passwordIterations = 600'000;
  // Announced to clients as the relay address (none by default).
  std::string relay;
  // The secret shared with the relay. When set, `relay` must be a turn: address and every
  // answer carries credentials for the asking device made from it. Never logged.
  std::string relaySecret;
  Duration relayCredentialLifetime = kDefaultRelayCredentialLifetime;
  // Stamps last-seen and creation times (system time when absent).
  Clock clock;
};

class Service {
 public:
  static Result<std::unique_ptr<Service>> open(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // POST /api/v1/accounts/register (createAccount) and /api/v1/devices/register.
  Reply registerDevice(std::string_view body, bool createAccount);
  // POST /api/v1/networks/invite.
  Reply createInvite(std::string_view body);
  // An account with its personal network and no device, as the account website would make
  // it; fails with "account exists" or "register rejected: ...".
  Status addAccount(const std::string& username, const std::string& password);

 private:
  struct Principal;
  struct Device;

  explicit Service(ServiceOptions options, std::unique_ptr<Database> db);
  Status migrate();
  Time now() const;

  Result<Reply> registerLocked(const types::RegisterRequest& r, Principal& who);
  Status insertAccountLocked(const std::string& username, const std::string& passwordHash, Time t);
  Result<Reply> inviteLocked(std::string_view token);

  ServiceOptions options_;

  std::mutex mu_;
  // Guarded by mu_: the one connection and everything done through it.
  std::unique_ptr<Database> db_;
};

}  // namespace korvane::control
