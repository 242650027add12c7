// UDP sockets for the small loopback services (the mesh DNS responder): bind, receive one
// datagram at a time, send, and wake a blocked receiver so that its owner can stop it.
// One thread receives on a socket while any thread may call shutdown(); sendTo may be called
// from the receiving thread. resolveUdpAddress and udpAddressText are pure and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::platform {

// A socket address in the operating system's own layout (sockaddr_in or sockaddr_in6, both at
// most 28 bytes on Linux and Windows). Callers treat it as opaque: they get one from
// resolveUdpAddress or receiveFrom and hand it back to bind or sendTo.
struct UdpAddress {
  alignas(8) std::array<unsigned char, 28> storage{};
  std::uint32_t size = 0;
};

// Parses numeric "ip:port" text: "127.0.0.1:53", "[::1]:5353". Host names are refused, so
// this never waits on a resolver.
Result<UdpAddress> resolveUdpAddress(std::string_view text);

// "127.0.0.1:53", "[::1]:53"; "" for an address of no known family.
std::string udpAddressText(const UdpAddress& address);

// The receive buffer every socket asks for (SO_RCVBUF), so that a burst of queries is queued
// rather than dropped while the receiver works; the system may grant less.
inline constexpr int kUdpReceiveBufferBytes = 1 << 20;

class UdpSocket {
 public:
  // Binds a new socket to `local` (port 0 picks a free port) with a receive buffer of
  // kUdpReceiveBufferBytes. The port is taken exclusively: when another socket holds it,
  // binding fails instead of sharing it (no SO_REUSEADDR on Linux; SO_EXCLUSIVEADDRUSE on
  // Windows).
  static Result<std::unique_ptr<UdpSocket>> bind(const UdpAddress& local);

  UdpSocket() = default;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  // Releases the socket if close() was not called.
  virtual ~UdpSocket() = default;

  // The bound address as text, with the port the system chose: "127.0.0.1:5353".
  virtual std::string localAddress() const = 0;

  // Waits for one datagram, copies at most buffer.size() bytes of it (the rest of a longer
  // datagram is dropped), sets `sender` and returns the number of bytes copied. Fails once
  // shutdown() or close() has been called, also when already waiting.
  virtual Result<std::size_t> receiveFrom(std::span<std::uint8_t> buffer, UdpAddress& sender) = 0;

  // Sends one datagram without waiting for buffer space; a full buffer is an error.
  virtual Status sendTo(std::span<const std::uint8_t> data, const UdpAddress& to) = 0;

  // Makes a receiveFrom waiting in another thread return with an error, and every later one.
  // Releases nothing, so the receiver never touches a freed handle. Any thread, any number of
  // times.
  virtual void shutdown() = 0;

  // Releases the socket; call it after the receiving thread has returned. Returns the close
  // error of the system; later calls do nothing and succeed.
  virtual Status close() = 0;
};

}  // namespace korvane::platform
