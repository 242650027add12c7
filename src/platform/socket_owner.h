// Whose program made the other end of a loopback TCP connection: the panel serves only the user
// this process runs as, so every connection it accepts is checked here before a byte is read.
// Thread-safe: each call asks the system afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::platform {

// Both ends of a connection as the accepting side sees them (IPv4 text addresses).
struct TcpEnds {
  std::string localIp;
  int localPort = 0;
  std::string remoteIp;
  int remotePort = 0;
};

// True when the socket at the remote end of `ends` (a connection on this computer) belongs to
// the user this process runs as; false for another user's; an error when the system does not
// know the socket (it closed meanwhile) or cannot be asked. Callers refuse on anything but true.
Result<bool> peerIsSameUser(const TcpEnds& ends);

// False where the system cannot name the owner of a loopback socket, so peerIsSameUser refuses
// every connection: Wine, which runs the Windows tests, lists each socket without its process.
// The panel then serves without the check and says so in the log.
bool socketOwnersKnown();

// Raises this process's soft limit of open descriptors to its hard limit, so that connections
// held open by others run into the server's own caps long before the system's. Returns the
// soft limit in force afterwards; 0 where the system has no such limit.
std::uint64_t raiseOpenFileLimit();

// The owner (uid) of the socket whose local end is `local` and whose remote end is `remote`
// in the text of /proc/net/tcp; none when no line matches. Exposed for tests.
std::optional<std::uint32_t> procNetTcpOwner(std::string_view table, std::string_view localIp, int localPort,
                                             std::string_view remoteIp, int remotePort);

// One row of the Windows TCP owner table in the system's own form: addresses as in in_addr
// (network order in memory), ports in network byte order in the low 16 bits.
struct TcpOwnerRow {
  std::uint32_t localAddr = 0;
  std::uint32_t localPort = 0;
  std::uint32_t remoteAddr = 0;
  std::uint32_t remotePort = 0;
  std::uint32_t pid = 0;
};

// The process id of the row whose local end is the connection's remote end and whose remote
// end is the connection's local end, i.e. the connecting program's socket; none when absent.
// Pure, shared by both systems so that the Windows matching is tested everywhere.
std::optional<std::uint32_t> connectingPid(const TcpOwnerRow* rows, std::size_t count, const TcpEnds& ends);

}  // namespace korvane::platform
