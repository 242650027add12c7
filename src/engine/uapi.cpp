/*
 * Turns `key=value` lines into a ConfigChange, and keys back into hex text. parseSet cuts a whole
 * text into lines for a SetParser, which callers can also feed directly; parseLine interprets each
 * line and finish() hands over the result. The first public_key line divides the input: before it
 * only device settings are accepted, after it lines belong to the latest peer. The first error
 * discards the partial change and is kept for finish().
 */
#include "engine/uapi.h"

#include <cerrno>
#include <charconv>

#include "base/encoding.h"

namespace korvane::engine {
namespace {

std::unexpected<Error> invalid(std::string message) { return err(std::move(message), EINVAL); }

std::optional<Key> parseKey(std::string_view v) {
  // Two hex digits for each of 32 bytes; a value of another length is refused before decoding.
  if (v.size() != 64) return std::nullopt;
  auto bytes = hexDecode(v);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Key k;
  std::copy(bytes->begin(), bytes->end(), k.begin());
  // The value may be a private or preshared key, so the decoded buffer is wiped once k holds it.
  secureZero(bytes->data(), bytes->size());
  return k;
}

// from_chars accepts no sign for an unsigned type, and stopping before the end counts as failure.
// For std::uint16_t, 65535 passes while 65536, -1 and 80x give nullopt.
template <class T>
std::optional<T> parseUnsigned(std::string_view v) {
  T out{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

}  // namespace

std::string keyHex(const Key& key) { return hexEncode(key); }

Status SetParser::line(std::string_view line) {
  // Later lines report success unparsed, which also keeps peer_ from being used after the reset
  // below has emptied change_.peers.
  if (failed_) return {};
  auto s = parseLine(line);
  if (!s) {
    failed_ = s.error();
    change_ = {};
  }
  return s;
}

Status SetParser::parseLine(std::string_view line) {
  ConfigChange& c = change_;
  if (line.empty()) return err("unexpected empty line", EPROTO);
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return err("failed to parse line", EPROTO);
  auto key = line.substr(0, eq);
  auto value = line.substr(eq + 1);
  // Tested before this line is stored, so the total can pass the limit by one entry; the next line
  // is then refused.
  if (bytes_ > kMaxBytes) return err("configuration too large", ENOMEM);

  if (key == "public_key") {
    auto k = parseKey(value);
    if (!k) return invalid("invalid public key");
    c.peers.push_back(PeerChange{});
    bytes_ += sizeof(PeerChange);
    // push_back may move the elements, so peer_ must be taken again from the new back().
    peer_ = &c.peers.back();
    peer_->publicKey = *k;
    return {};
  }
  if (!peer_) {
    if (key == "private_key") {
      auto k = parseKey(value);
      if (!k) return invalid("invalid private key");
      c.privateKey = *k;
    } else if (key == "listen_port") {
      auto p = parseUnsigned<std::uint16_t>(value);
      if (!p) return invalid("invalid listen port");
      c.listenPort = *p;
    } else if (key == "fwmark") {
      // An empty fwmark means 0, whereas an empty listen_port is refused.
      auto m = value.empty() ? std::optional<std::uint32_t>(0) : parseUnsigned<std::uint32_t>(value);
      if (!m) return invalid("invalid fwmark");
      c.fwmark = *m;
    } else if (key == "replace_peers") {
      if (value != "true") return invalid("invalid replace_peers value");
      c.replacePeers = true;
    } else {
      return invalid("invalid device key: " + std::string(key));
    }
    return {};
  }
  PeerChange* peer = peer_;
  if (key == "remove") {
    if (value != "true") return invalid("invalid remove value");
    peer->remove = true;
  } else if (key == "update_only") {
    if (value != "true") return invalid("invalid update_only value");
    peer->updateOnly = true;
  } else if (key == "preshared_key") {
    auto k = parseKey(value);
    if (!k) return invalid("invalid preshared key");
    peer->presharedKey = *k;
  } else if (key == "endpoint") {
    auto e = parseEndpoint(value);
    if (!e) return invalid("invalid endpoint: " + std::string(value));
    peer->endpoint = *e;
  } else if (key == "persistent_keepalive_interval") {
    auto s = parseUnsigned<std::uint16_t>(value);
    if (!s) return invalid("invalid persistent keepalive interval");
    peer->persistentKeepalive = *s;
  } else if (key == "replace_allowed_ips") {
    if (value != "true") return invalid("invalid replace_allowed_ips value");
    peer->replaceAllowedIps = true;
    // Prefixes listed earlier in this section are dropped and their bytes given back; later ones
    // are kept.
    bytes_ -= peer->allowedIps.size() * sizeof(Prefix);
    peer->allowedIps.clear();
  } else if (key == "allowed_ip") {
    auto p = parsePrefix(value);
    if (!p) return invalid("invalid allowed ip: " + std::string(value));
    peer->allowedIps.push_back(*p);
    bytes_ += sizeof(Prefix);
  } else if (key == "protocol_version") {
    if (value != "1") return invalid("invalid protocol version");
  } else {
    return invalid("invalid peer key: " + std::string(key));
  }
  return {};
}

Result<ConfigChange> SetParser::finish() {
  if (failed_) return std::unexpected(*failed_);
  peer_ = nullptr;
  bytes_ = 0;
  return std::move(change_);
}

Result<ConfigChange> parseSet(std::string_view text) {
  SetParser parser;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Without a newline nl is npos and substr takes the whole rest, so the last line may lack one.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // One empty line (or several) may end the text.
    if (line.empty() && text.find_first_not_of('\n') == std::string_view::npos) break;
    // An empty line with more text after it gets here and fails with EPROTO.
    if (auto s = parser.line(line); !s) return std::unexpected(s.error());
  }
  return parser.finish();
}

}  // namespace korvane::engine
