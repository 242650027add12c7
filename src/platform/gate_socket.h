// The few socket calls the request gate needs, one implementation per system (linux/,
// windows/), so that the gate's loop is written once. Sockets are non-blocking throughout.
// Thread-safe as the system's calls are: one socket is used by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/socket_owner.h"

namespace korvane::platform::gate_detail {

using Sock = std::intptr_t;
inline constexpr Sock kNoSock = -1;
inline constexpr long kWouldBlock = -2;

// A non-blocking listener on `ip`:`port`; `bound` gets the port in use.
Result<Sock> listenTcp(std::string_view ip, int port, int& bound);

enum class Accepted {
  socket,     // `out` holds a new non-blocking connection
  none,       // nothing waiting
  transient,  // out of descriptors or buffers, or the client gave up: try again later
  failed,     // the listener is broken
};
Accepted acceptOne(Sock listener, Sock& out, std::string& reason);
// Whether `reason` of a transient accept failure says the process ran out of descriptors.
bool outOfDescriptors(const std::string& reason);

// A UDP socket that sends to itself: a datagram to it wakes a poll that includes it.
Result<Sock> wakeSocket();
void wake(Sock s);
void drainWake(Sock s);

// Bytes moved, 0 at the end of the stream (recv), kWouldBlock, or -1 on an error.
long recvSome(Sock s, char* data, std::size_t size);
long sendSome(Sock s, const char* data, std::size_t size);
void closeSock(Sock s);

struct PollEntry {
  Sock sock = kNoSock;
  bool wantWrite = false;
  bool ready = false;  // readable (or writable when wantWrite), or broken: the next call says which
};
// Waits up to `timeoutMs` for any entry; -1 on an error of the wait itself.
int pollAll(PollEntry* entries, std::size_t count, int timeoutMs);
// 1 ready, 0 timed out, -1 error.
int waitOne(Sock s, bool write, int timeoutMs);

// Both ends as this side sees them; ports 0 when unknown.
TcpEnds endsOf(Sock s);

}  // namespace korvane::platform::gate_detail
