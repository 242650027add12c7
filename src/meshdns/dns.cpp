#include "meshdns/dns.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"
#include "platform/unicode.h"

namespace korvane::meshdns {

namespace {

// Tried in this order; the first that binds is used.
const std::array<std::string, 2> kPreferredAddresses = {"127.0.0.1:53", "127.0.0.1:5353"};
constexpr std::string_view kAnyFreePort = "127.0.0.1:0";
// Large enough for any query a stub resolver sends over UDP without EDNS, and for the usual
// EDNS sizes on loopback.
constexpr std::size_t kReceiveBufferSize = 1500;
constexpr std::size_t kHeaderSize = 12;
constexpr std::uint16_t kTypeA = 1;

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Every letter to its lower-case form. Names are nearly always ASCII, where that is a plain
// table-free mapping; the Unicode one is needed only beyond it.
std::string lowerName(std::string_view s) {
  return isAscii(s) ? asciiLower(s) : platform::toLowerUnicode(s);
}

// The IDNA conversion applies the STD3 rules: a name that maps to anything but letters,
// digits, hyphens and dots has no ASCII form. Three symbols (U+2260, U+226E, U+226F) are
// refused as well because they decompose to "=", "<" and ">".
bool obeysStd3(std::string_view original, std::string_view ascii) {
  for (char c : ascii) {
    const bool ldh = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ldh) return false;
  }
  for (std::string_view symbol : {"\u2260", "\u226e", "\u226f"}) {
    if (original.find(symbol) != std::string_view::npos) return false;
  }
  return true;
}

void putU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

}  // namespace

std::vector<std::string> keys(std::string_view name) {
  std::string text = lowerName(trimSpace(name));
  if (text.ends_with(kSuffix)) text.resize(text.size() - kSuffix.size());
  if (text.ends_with('.')) text.pop_back();

  std::vector<std::string> out;
  if (!text.empty()) out.push_back(text);
  // The ASCII form of an ASCII name is the name itself (or no form at all), so only names
  // with other letters can have a second key.
  if (isAscii(text)) return out;
  auto ascii = platform::idnaToAscii(text);
  if (!ascii || ascii->empty()) return out;
  std::string second = lowerName(*ascii);
  if (second != text && obeysStd3(text, second)) out.push_back(std::move(second));
  return out;
}

std::optional<ReadName> readName(std::span<const std::uint8_t> message, std::size_t offset) {
  std::string name;
  while (offset < message.size()) {
    const std::size_t length = message[offset];
    if (length == 0) return ReadName{std::move(name), offset + 1};
    // Compression pointers (0b11) and the extended label kinds (0b01, 0b10) are not accepted.
    if (length & 0xc0) return std::nullopt;
    if (length > message.size() - offset - 1) return std::nullopt;
    if (!name.empty()) name.push_back('.');
    name.append(reinterpret_cast<const char*>(message.data() + offset + 1), length);
    offset += 1 + length;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> deny(std::span<const std::uint8_t> query) {
  std::vector<std::uint8_t> reply(query.begin(), query.end());
  reply[2] = 0x81;
  reply[3] = 0x83;
  return reply;
}

platform::UdpAddress mustUDP(std::string_view text) {
  auto address = platform::resolveUdpAddress(text);
  if (address) return *address;
  return *platform::resolveUdpAddress(kAnyFreePort);
}

std::unique_ptr<Server> Server::New() { return std::unique_ptr<Server>(new Server()); }

Server::~Server() { (void)Close(); }

void Server::Set(const std::map<std::string, std::string>& entries) {
  std::unordered_map<std::string, Ipv4> table;
  for (const auto& [name, ipText] : entries) {
    auto ip = parseIp(ipText);
    if (!ip) continue;
    auto v4 = to4(*ip);
    if (!v4) continue;
    for (auto& key : keys(name)) table[std::move(key)] = *v4;
  }
  std::unique_lock lock(mu);
  records.swap(table);
  // The old table is freed after the lock is released.
  lock.unlock();
}

std::optional<Ipv4> Server::Lookup(std::string_view name) const {
  const auto candidates = keys(name);
  std::shared_lock lock(mu);
  for (const auto& key : candidates) {
    auto it = records.find(key);
    if (it != records.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> Server::answer(std::span<const std::uint8_t> query) const {
  if (query.size() < kHeaderSize) return std::nullopt;
  auto question = readName(query, kHeaderSize);
  if (!question) return std::nullopt;
  if (question->next > query.size() || query.size() - question->next < 4) return std::nullopt;
  const auto type = static_cast<std::uint16_t>(query[question->next] << 8 | query[question->next + 1]);

  std::string name = lowerName(question->name);
  if (name.ends_with('.')) name.pop_back();
  if (!name.ends_with(kSuffix)) return deny(query);
  name.resize(name.size() - kSuffix.size());
  const auto ip = Lookup(name);
  if (type != kTypeA || !ip) return deny(query);

  // The question as received (name, type, class), then one answer pointing back at it.
  const std::size_t questionEnd = question->next + 4;
  std::vector<std::uint8_t> reply;
  reply.reserve(questionEnd + 16);
  reply.push_back(query[0]);
  reply.push_back(query[1]);
  reply.push_back(0x81);
  reply.push_back(0x80);
  reply.push_back(query[4]);
  reply.push_back(query[5]);
  putU16(reply, 1);
  putU16(reply, 0);
  putU16(reply, 0);
  reply.insert(reply.end(), query.begin() + kHeaderSize, query.begin() + static_cast<std::ptrdiff_t>(questionEnd));
  reply.push_back(0xc0);
  reply.push_back(0x0c);
  putU16(reply, kTypeA);
  putU16(reply, 1);  // class IN, whatever class was asked
  putU16(reply, static_cast<std::uint16_t>(kTtlSeconds >> 16));
  putU16(reply, static_cast<std::uint16_t>(kTtlSeconds & 0xffff));
  putU16(reply, 4);
  reply.insert(reply.end(), ip->begin(), ip->end());
  return reply;
}

Result<std::string> Server::Listen() { return listenOn(kPreferredAddresses); }

Result<std::string> Server::listenOn(std::span<const std::string> preferred) {
  {
    std::lock_guard lock(life);
    if (closed) return err("meshdns: server is closed");
    if (pc) return err("meshdns: already listening on " + addr);
  }
  std::unique_ptr<platform::UdpSocket> socket;
  for (const auto& text : preferred) {
    auto bound = platform::UdpSocket::bind(mustUDP(text));
    if (bound) {
      socket = std::move(*bound);
      break;
    }
  }
  if (!socket) {
    auto bound = platform::UdpSocket::bind(mustUDP(kAnyFreePort));
    if (!bound) return errWrap(bound.error(), "meshdns: ");
    socket = std::move(*bound);
  }
  std::shared_ptr<platform::UdpSocket> shared(std::move(socket));
  const std::string local = shared->localAddress();

  std::unique_lock lock(life);
  if (closed || pc) {
    // Closed or started by another caller while this one was binding.
    const bool wasClosed = closed;
    lock.unlock();
    (void)shared->close();
    if (wasClosed) return err("meshdns: server is closed");
    return err("meshdns: already listening");
  }
  pc = shared;
  addr = local;
  // Close wakes the loop with the socket's own shutdown(), not with a std::stop_callback: with
  // GCC 12's libstdc++ on Windows, a stop_callback destroyed while another thread still runs it
  // waits on a semaphore that can miss its wake-up (there is no futex there, and the fallback
  // wait does not re-check under its lock), so the loop thread and the join in Close would
  // block forever now and then.
  loop = std::jthread([this, shared] { serve(*shared); });
  return local;
}

void Server::serve(platform::UdpSocket& socket) const {
  std::vector<std::uint8_t> buffer(kReceiveBufferSize);
  platform::UdpAddress sender;
  for (;;) {
    auto received = socket.receiveFrom(buffer, sender);
    if (!received) return;
    auto reply = answer(std::span<const std::uint8_t>(buffer.data(), *received));
    if (!reply) continue;
    // A reply that cannot be sent is lost like any UDP datagram; the client asks again.
    (void)socket.sendTo(*reply, sender);
  }
}

Status Server::Close() {
  std::shared_ptr<platform::UdpSocket> socket;
  std::jthread task;
  {
    std::lock_guard lock(life);
    closed = true;
    socket = std::move(pc);
    task = std::move(loop);
  }
  if (!socket) return {};
  // The receive the loop is blocked in fails from now on, so the loop ends and the join returns.
  socket->shutdown();
  if (task.joinable()) task.join();
  return socket->close();
}

std::string Server::Addr() const {
  std::lock_guard lock(life);
  return addr;
}

}  // namespace korvane::meshdns
