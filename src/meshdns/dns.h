// The mesh DNS responder: answers address (A) queries for device names under ".tsaly" from a
// table of names to IPv4 addresses, on a UDP socket of 127.0.0.1. It forwards nothing; every
// other question gets a name error. Thread-safe: Set, Lookup, Listen, Close and Addr may be
// called from any thread while the receive loop runs on a thread the Server owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "meshdns/ip_text.h"
#include "platform/udp.h"

namespace korvane::meshdns {

// The private suffix of mesh names.
inline constexpr std::string_view kSuffix = ".tsaly";
// Resolvers ask again this soon after the table changes.
inline constexpr std::uint32_t kTtlSeconds = 30;

class Server {
 public:
  // An empty table and no socket.
  static std::unique_ptr<Server> New();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes the server if it still listens.
  ~Server();

  // Replaces the whole table with `records`: device name -> IP address text ("100.64.0.7";
  // an IPv4-mapped IPv6 text counts as IPv4). Entries whose address is not IPv4 or not an
  // address at all are left out. Never fails.
  void Set(const std::map<std::string, std::string>& records);

  // The IPv4 address published for `name` (with or without the suffix, any letter case).
  std::optional<Ipv4> Lookup(std::string_view name) const;

  // Binds 127.0.0.1:53, else 127.0.0.1:5353, else any free port of 127.0.0.1, starts answering
  // and returns the bound address ("127.0.0.1:5353"). Only the last bind failure is returned.
  // A server listens once: a second call, or one after Close, fails.
  Result<std::string> Listen();

  // Listen with other preferred addresses, tried in order before any free port of 127.0.0.1.
  Result<std::string> listenOn(std::span<const std::string> preferred);

  // Stops the receive loop, waits for it to end and closes the socket, returning the close
  // error. Without a socket (never listened, or already closed) it does nothing and succeeds.
  Status Close();

  // The bound address text, or "" before Listen.
  std::string Addr() const;

  // The reply to one received datagram, or nullopt when it gets none (malformed: shorter than
  // a header, an unreadable question name, a question cut short).
  std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> query) const;

 private:
  Server() = default;
  void serve(platform::UdpSocket& socket) const;

  // Guarded by mu: the published names. Taken for writing only to swap in a table built
  // beforehand, and never held across a socket call.
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, Ipv4> records;

  // Guarded by life: the socket, its address and the receive loop. Held only to hand them over,
  // never across a socket call or the join.
  mutable std::mutex life;
  std::shared_ptr<platform::UdpSocket> pc;
  std::string addr;
  std::jthread loop;
  bool closed = false;
};

// The name-error reply: the query as received with byte 2 set to 0x81 and byte 3 to 0x83.
// `query` holds at least 4 bytes.
std::vector<std::uint8_t> deny(std::span<const std::uint8_t> query);

// A question name read from `message` at `offset`: its labels joined with "." (the root name
// is ""), and the offset just after its final zero byte.
struct ReadName {
  std::string name;
  std::size_t next = 0;
};
// nullopt for a compressed or extended label, a label past the end, or no final zero byte.
std::optional<ReadName> readName(std::span<const std::uint8_t> message, std::size_t offset);

// The table keys of a name: trimmed, lower case, without the suffix and one trailing dot; then
// its IDNA ASCII form when that differs. None, one or two keys.
std::vector<std::string> keys(std::string_view name);

// The UDP address that `text` names, or 127.0.0.1:0 when it names none.
platform::UdpAddress mustUDP(std::string_view text);

}  // namespace korvane::meshdns
