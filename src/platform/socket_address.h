// Socket addresses for the parts of udp.h and net.h that are the same on every system
// (socket_address.cpp): this system's socket headers, the text form of an address, and the
// two things each OS folder supplies. Thread-safe: pure functions and a once-only start-up.
#pragma once

#ifdef _WIN32
// First, for its settings of the Windows headers (lean, no min and max macros).
#include "platform/windows/win_util.h"
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/udp.h"

namespace korvane::platform::socket_detail {

static_assert(sizeof(sockaddr_in6) <= sizeof(UdpAddress::storage));
static_assert(sizeof(sockaddr_in) <= sizeof(UdpAddress::storage));

inline const sockaddr* asSockaddr(const UdpAddress& a) {
  return reinterpret_cast<const sockaddr*>(a.storage.data());
}

// "192.168.1.5", "fe80::1": inet_ntop's form, which never carries a zone; "" for an address
// that is neither IPv4 nor IPv6.
std::string ipText(const sockaddr* sa);

// Whether `host` can go to the resolver at all: the system's resolver takes a C string, so a
// NUL would silently cut the name short, and an empty name means "this computer" to some.
bool resolvableHost(std::string_view host);

// "lookup <host>: no such host", followed by " (<reason>)" when a reason is given.
std::string noSuchHostText(const std::string& host, const std::string& reason = {});

// The addresses a lookup of `host` found, as text: IPv4 before IPv6, each once, otherwise in
// the resolver's order. Fails with noSuchHostText when none is IPv4 or IPv6.
Result<std::vector<std::string>> hostAddresses(const std::string& host,
                                               std::span<const sockaddr* const> found);

// Supplied by each OS folder (in its udp.cpp).
// Starts the system's socket library where it needs starting (Winsock): once, from any thread.
void startSockets();
// The system's words for a getaddrinfo failure `code`.
std::string resolverReason(int code);

}  // namespace korvane::platform::socket_detail
