// Endpoint discovery: the "host:port" texts at which this device's tunnel can be reached (the
// IPv4 addresses of its up, non-loopback interfaces and optionally its public IPv4 address),
// and the merging of endpoint lists into one clean list. Thread-safe (no shared state).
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

// One endpoint per global-unicast IPv4 address of the interfaces that are up and not loopback,
// in the system's order, joined with the port (51820 when below 1). Empty when nothing is found.
std::vector<std::string> DiscoverLocalEndpoints(int listenPort);

// The local endpoints, then the public one from the echo service when it answers within 2
// seconds and differs from the local ones.
std::vector<std::string> DiscoverEndpoints(int listenPort);

// This host's public IPv4 address in dotted text as the built-in echo service sees it, or ""
// on any failure.
std::string probePublicIPv4(std::chrono::milliseconds timeout);

// Trims, drops blanks, entries that do not split into host and port, loopback ("127.0.0.1",
// "::1") and link-local ("169.254.") hosts, and repeats; keeps the first occurrence's order.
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
