// Split DNS: the system's own resolver sends names under the mesh suffix, and only those, to
// the mesh DNS responder, so every program on the computer finds mesh names while all other
// names keep going where they went. One implementation per system (a Name Resolution Policy
// Table rule on Windows, systemd-resolved's per-link settings on Linux), running the system's
// tools through a command runner. The controller serialises the calls; the implementations
// keep no state of their own and are as thread-safe as their runner.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wg/command_runner.h"

namespace korvane::wg {

// The suffix handed to the system resolver, with its leading dot.
inline constexpr const char* kSplitDnsNamespace = ".tsaly";
// What marks an NRPT rule as ours, so that only ours are ever removed.
inline constexpr const char* kNrptComment = "Tessaly mesh DNS";

struct SplitDnsOutcome {
  enum class Kind {
    kSet,         // the system resolver now asks the responder for the suffix
    kNoResolver,  // this system has no resolver that takes per-suffix servers: nothing changed
    kFailed,      // the change was refused or could not be made; `detail` says why
  };
  Kind kind = Kind::kSet;
  std::string detail;  // one short line, for the user
};

// The responder's address as the system tools take it: an IPv4 address and a port, both in
// canonical text. nullopt for anything else, so no other text ever reaches a command line.
struct ResponderAddress {
  std::string ip;
  int port = 53;
};
std::optional<ResponderAddress> parseResponderAddress(const std::string& text);

class SplitDns {
 public:
  virtual ~SplitDns() = default;
  // Sends the suffix to the responder at `server` ("127.0.0.1:53") while the tunnel runs on
  // adapter `adapter`. Safe to call again with another address: the old setting is replaced.
  virtual SplitDnsOutcome apply(const std::string& adapter, const std::string& server) = 0;
  // Takes back what apply set for `adapter`; never fails (nothing to take back is fine).
  virtual void remove(const std::string& adapter) = 0;
  // At start-up, before anything is set: takes back settings of ours that a previous run left
  // because it ended without removing them.
  virtual void sweep() = 0;
};

// Windows: one PowerShell command for each change. Only port 53 can be used, since the NRPT
// names servers by address alone.
std::shared_ptr<SplitDns> windowsSplitDns(std::shared_ptr<CommandRunner> runner);
// Linux: resolvectl on the tunnel's link (routing-only domain, not a default route, the
// responder as the link's server), reverted with resolvectl revert.
std::shared_ptr<SplitDns> linuxSplitDns(std::shared_ptr<CommandRunner> runner);

// The first line of a tool's failure text, trimmed and cut to a length the panel can show.
std::string shortDetail(std::string_view text);

// The command texts, for the tests that compare them byte for byte.
std::string nrptAddCommand(const std::string& ip);
std::string nrptRemoveCommand();

// This system's split DNS (src/wg/<os>/system_backend.cpp).
std::shared_ptr<SplitDns> systemSplitDns();

}  // namespace korvane::wg
