/*
 * Builds the key=value lines that configure the engine, and adds up the byte counters in the text
 * it reports back. buildUAPI writes the interface lines, then passes the same growing string to
 * writePeerUAPI for each peer in turn. Keys pass through keyToHex and endpoints through
 * endpointForUAPI. A bad key, or a line break in an address or route, fails the whole text, while
 * an unusable endpoint costs only its own line.
 */
#include "wg/uapi.h"

#include <charconv>

#include "base/encoding.h"
#include "base/text.h"
#include "client/endpoint.h"
#include "platform/net.h"
#include "wg/ip_text.h"

namespace korvane::wg {
namespace {

// Values come from the control plane; a line break in one would add lines of its own choosing
// to the set text (another peer's allowed range, a new endpoint).
bool breaksLine(std::string_view v) { return v.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos; }

}  // namespace

Result<std::string> keyToHex(std::string_view key) {
  auto bytes = base64Decode(trimSpace(key));
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != 32) return err("key must be 32 bytes, got " + std::to_string(bytes->size()));
  return hexEncode(*bytes);
}

std::string firstEndpoint(const types::Peer& peer) {
  if (peer.Endpoints.empty()) return {};
  return std::string(trimSpace(peer.Endpoints.front()));
}

std::string endpointForUAPI(std::string_view text, const ResolveFunc& resolve) {
  if (text.empty() || breaksLine(text)) return {};
  std::string host, port;
  if (!client::splitHostPort(text, host, port)) return {};
  if (auto ip = canonicalIP(host)) {
    // The colon test runs on the canonical form, so a mapped address that became plain IPv4 gets
    // no brackets, while IPv6 needs them to keep its own colons apart from the port.
    if (ip->find(':') == std::string::npos) return *ip + ":" + port;
    return "[" + *ip + "]:" + port;
  }
  // A host name: the port must be a number the resolver's UDP reading would take.
  std::uint32_t portNumber = 0;
  // The wider integer lets 70000 parse and then fail the range check. A service name such as
  // "http", a sign or trailing text fails as well, all before any lookup is made.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || portNumber > 65535) return {};
  auto found = resolve ? resolve(host) : platform::lookupHost(host);
  if (!found || found->empty()) return {};
  return client::joinHostPort(found->front(), std::to_string(portNumber));
}

Status writePeerUAPI(std::string& out, const types::Peer& peer, const std::vector<std::string>& subnets,
                     bool exit, const ResolveFunc& resolve) {
  // Returns success, so one incomplete peer does not stop the others from being configured.
  if (trimSpace(peer.PublicKey).empty() || trimSpace(peer.VirtualIP).empty()) return {};
  auto hex = keyToHex(peer.PublicKey);
  if (!hex) return errWrap(hex.error(), "peer " + peer.Name + " public key: ");
  // Every check that can fail comes before the first append, so an error leaves `out` as it was.
  if (breaksLine(peer.VirtualIP)) return err("peer " + peer.Name + " address: line break in value");
  for (const auto& s : subnets) {
    if (breaksLine(s)) return err("peer " + peer.Name + " route: line break in value");
  }
  // The key line selects the peer that the lines below apply to, so it must come first.
  out += "public_key=" + *hex + "\n";
  out += "replace_allowed_ips=true\n";
  out += "allowed_ip=" + peer.VirtualIP + "/32\n";
  for (const auto& s : subnets) {
    if (!trimSpace(s).empty()) out += "allowed_ip=" + s + "\n";
  }
  // WireGuard picks the most specific range, so narrower ranges of other peers still win over this
  // one.
  if (exit) out += "allowed_ip=0.0.0.0/0\n";
  // A peer without an endpoint line stays configured; WireGuard can learn its address when that
  // peer makes contact.
  if (std::string endpoint = endpointForUAPI(firstEndpoint(peer), resolve); !endpoint.empty()) {
    out += "endpoint=" + endpoint + "\n";
  }
  out += "persistent_keepalive_interval=25\n";
  return {};
}

Result<std::string> buildUAPI(const InterfaceConfig& cfg, const ResolveFunc& resolve) {
  auto priv = keyToHex(cfg.PrivateKey);
  if (!priv) return errWrap(priv.error(), "private key: ");
  std::string out = "private_key=" + *priv + "\n";
  out += "listen_port=" + std::to_string(cfg.ListenPort < 1 ? kDefaultListenPort : cfg.ListenPort) + "\n";
  // Must precede the first public_key line, since it belongs to the interface and drops the peers
  // set earlier.
  out += "replace_peers=true\n";
  static const std::vector<std::string> kNone;
  for (const auto& peer : cfg.Peers) {
    auto subnets = cfg.PeerCIDRs.find(peer.ID);
    // The test for an empty ExitPeer keeps a peer with an empty ID from matching "no exit" and
    // receiving the default route.
    Status s = writePeerUAPI(out, peer, subnets == cfg.PeerCIDRs.end() ? kNone : subnets->second,
                             !cfg.ExitPeer.empty() && peer.ID == cfg.ExitPeer, resolve);
    if (!s) return std::unexpected(s.error());
  }
  return out;
}

Traffic sumTraffic(std::string_view text) {
  Traffic t;
  auto add = [](std::uint64_t& total, std::string_view value) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) total += v;
  };
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still read, and then ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.starts_with("rx_bytes=")) add(t.received, line.substr(9));
    if (line.starts_with("tx_bytes=")) add(t.sent, line.substr(9));
  }
  return t;
}

}  // namespace korvane::wg
