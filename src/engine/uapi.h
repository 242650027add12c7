// The "set" text of the WireGuard configuration protocol, parsed in full before anything is
// applied so that a bad text changes nothing. Errors carry the errno value the protocol
// answers with. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/crypto.h"
#include "engine/ip.h"

namespace korvane::engine {

struct PeerChange {
  Key publicKey{};
  bool remove = false;
  bool updateOnly = false;
  std::optional<Key> presharedKey;
  std::optional<Endpoint> endpoint;
  std::optional<std::uint16_t> persistentKeepalive;
  bool replaceAllowedIps = false;
  std::vector<Prefix> allowedIps;
};

struct ConfigChange {
  std::optional<Key> privateKey;  // all zero: remove the key
  std::optional<std::uint16_t> listenPort;
  std::optional<std::uint32_t> fwmark;
  bool replacePeers = false;
  std::vector<PeerChange> peers;
};

// Parses the lines after "set=1" one at a time, so a text of any length is never held whole.
// After the first bad line the rest are ignored and finish() answers that line's error. The
// parsed change is bounded in memory (kMaxBytes), not in the number of peers or prefixes.
class SetParser {
 public:
  static constexpr std::size_t kMaxBytes = std::size_t(256) << 20;

  // One line without its newline; the empty line that ends a request is not passed.
  Status line(std::string_view line);
  Result<ConfigChange> finish();

 private:
  Status parseLine(std::string_view line);
  ConfigChange change_;
  PeerChange* peer_ = nullptr;  // the section being filled, in change_.peers
  std::size_t bytes_ = 0;
  std::optional<Error> failed_;
};

// Parses a whole "set" text (a trailing empty line is allowed).
Result<ConfigChange> parseSet(std::string_view text);

std::string keyHex(const Key& key);

}  // namespace korvane::engine
