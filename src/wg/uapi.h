// The "set" text that configures the engine from an InterfaceConfig, and the traffic sums read
// from its "get" text (the WireGuard cross-platform configuration protocol). Pure functions
// except for the name lookup of endpoints given by host name; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "types/records.h"
#include "wg/config.h"

namespace korvane::wg {

// A system-resolver lookup: addresses as text, IPv4 first.
using ResolveFunc = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// The 64 lower-case hex digits of a standard base64 key of 32 bytes (white space around it is
// trimmed). Errors: the decoder's, or "key must be 32 bytes, got <n>".
Result<std::string> keyToHex(std::string_view key);

// The peer's first endpoint with white space trimmed, or "" when it has none.
std::string firstEndpoint(const types::Peer& peer);

// An endpoint the engine takes: an address literal in canonical form with its port unchanged
// ("[::ffff:198.51.100.7]:51820" gives "198.51.100.7:51820"), a host name resolved (IPv4
// preferred), or "" when the text does not split into host and port or the name does not
// resolve. `resolve` absent: the system resolver.
std::string endpointForUAPI(std::string_view text, const ResolveFunc& resolve = {});

// Appends one peer's lines. A peer without a key or address is left out (nothing written).
// Errors: "peer <name> public key: <cause>".
Status writePeerUAPI(std::string& out, const types::Peer& peer, const std::vector<std::string>& subnets,
                     bool exit, const ResolveFunc& resolve = {});

// The whole set text, replacing every peer. Errors: "private key: <cause>" and those of
// writePeerUAPI; on an error no text is returned.
Result<std::string> buildUAPI(const InterfaceConfig& cfg, const ResolveFunc& resolve = {});

struct Traffic {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  bool operator==(const Traffic&) const = default;
};

// The rx_bytes and tx_bytes lines of a get text, summed over all peers; an unreadable value
// adds nothing.
Traffic sumTraffic(std::string_view text);

}  // namespace korvane::wg
