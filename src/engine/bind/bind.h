// The engine's UDP binding: batches of datagrams in and out on one listen port, IPv4 and
// IPv6. receive() on one socket is called by one thread at a time (receiversPerSocket()
// threads take turns); send() may come from any thread; close() wakes every receiver and is
// idempotent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/error.h"
#include "engine/ip.h"

namespace korvane::engine {

// A received datagram in the binding's own memory, writable so it can be decrypted in
// place, valid until the next receive() on the same socket by the same thread.
struct ReceivedDatagram {
  std::span<std::uint8_t> buffer;  // exactly the datagram
  std::size_t size = 0;
  Endpoint source;
};

// receive() never returns more datagrams than this in one call; pass a span this long.
inline constexpr std::size_t kMaxReceiveBatch = 1024;

struct OutgoingDatagram {
  std::span<const std::uint8_t> data;
  Endpoint destination;
  bool sent = false;  // set by send() for each datagram the system took
};

class Bind {
 public:
  virtual ~Bind() = default;
  // The port actually bound (the system's choice when 0 was asked).
  virtual std::uint16_t port() const = 0;
  // How many sockets there are to receive from, each with its own receiving thread.
  virtual std::size_t socketCount() const = 0;
  // How many threads may take turns receiving on each socket; each keeps its datagrams
  // while the others receive.
  virtual std::size_t receiversPerSocket() const { return 1; }
  // Blocks until datagrams arrive on socket `which`; fills up to out.size() entries (one
  // system-coalesced batch may become many). Fails once closed.
  virtual Result<std::size_t> receive(std::size_t which, std::span<ReceivedDatagram> out) = 0;
  // Sends every datagram, marking those the system took; the others are dropped. Fails only
  // when closed.
  virtual Status send(std::span<OutgoingDatagram> datagrams) = 0;
  virtual Status setMark(std::uint32_t mark) = 0;
  virtual void close() = 0;
};

// Opens a binding on `port` (0: any free port).
using BindFactory = std::function<Result<std::unique_ptr<Bind>>(std::uint16_t port)>;

// The system's UDP sockets (Linux: batched recvmmsg/sendmmsg).
Result<std::unique_ptr<Bind>> openUdpBind(std::uint16_t port);

}  // namespace korvane::engine
