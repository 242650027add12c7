// Endpoint discovery: the "host:port" texts at which this device's tunnel can be reached (its
// public IPv4 address when known, then the IPv4 addresses of its up, non-loopback interfaces
// other than the tunnel's own), the merging of endpoint lists into one clean list, and the
// order a peer should try them in. Thread-safe (no shared state).
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"

namespace korvane::client {

inline constexpr std::chrono::seconds kProbeTimeout{2};

// The tunnel's own adapter: what it carries is already inside the tunnel, so its addresses are
// never a way to reach this device.
inline constexpr std::string_view kTunnelInterface = "korvane0";

// One endpoint per global-unicast IPv4 address outside 100.64.0.0/10 of the interfaces that are
// up, not loopback and not the tunnel's adapter, in the system's order, joined with the port
// (51820 when below 1). Empty when nothing is found.
std::vector<std::string> DiscoverLocalEndpoints(int listenPort);

// The public endpoint from the echo service when it answers within 2 seconds, then the local
// ones, in the order of OrderEndpoints.
std::vector<std::string> DiscoverEndpoints(int listenPort);

// False for hosts no peer can reach this device at: loopback (127/8, ::1), link-local
// (169.254/16, fe80::/10), the mesh's own range 100.64.0.0/10 (inside the tunnel), unspecified,
// multicast and broadcast addresses, IPv4-mapped forms included. Names and other text pass.
bool registrableHost(std::string_view host);

// Whether the host is an address on the internet at large (not private, shared, loopback,
// link-local or unique-local): such an endpoint can have been learned from outside this device
// (the echo service), and is not expected among the interfaces' own addresses.
bool publicHost(std::string_view host);

// `list` merged as MergeEndpoints does, without any endpoint on `ownAddress` (the device's mesh
// address), ordered for a peer to try: public IPv4 addresses first, then the others (private
// ranges, names), then IPv6; within each group the order given (so a public address learned
// from outside, given first, stays first).
std::vector<std::string> OrderEndpoints(const std::vector<std::string>& list, std::string_view ownAddress = {});

// What a heartbeat registers: the public endpoints of the earlier registration `saved` (learned
// from outside; the heartbeat does not ask again) and the interfaces' endpoints of now, ordered
// by OrderEndpoints. An interface address that went away is not carried over.
std::vector<std::string> refreshEndpoints(const std::vector<std::string>& saved, const std::vector<std::string>& local,
                                          std::string_view ownAddress);

// This host's public IPv4 address in dotted text as the built-in echo service sees it, or ""
// on any failure.
std::string probePublicIPv4(std::chrono::milliseconds timeout);

// Trims, drops blanks, entries that do not split into host and port, hosts that are not
// registrableHost, and repeats; keeps the first occurrence's order.
std::vector<std::string> mergeEndpointLists(std::initializer_list<std::reference_wrapper<const std::vector<std::string>>> lists);
template <class... Lists>
std::vector<std::string> MergeEndpoints(const Lists&... lists) {
  return mergeEndpointLists({std::cref(lists)...});
}

// ---- the pieces above, with their outside inputs passed in (used by tests) ----

// "host:port", the host in square brackets when it holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);
// Host-and-port splitting with bracketed IPv6 hosts; false when the text does not split.
bool splitHostPort(std::string_view text, std::string& host, std::string& port);
// The dotted IPv4 text of an IPv4 address or an IPv4-mapped IPv6 address, else "".
std::string ipv4Text(std::string_view ip);
std::vector<std::string> localEndpointsFrom(const std::vector<platform::NetInterface>& interfaces, int listenPort);
std::string probePublicIPv4At(const std::string& echoURL, std::chrono::milliseconds timeout);
std::vector<std::string> discoverEndpointsWith(int listenPort, const std::function<std::string()>& probe);

}  // namespace korvane::client
