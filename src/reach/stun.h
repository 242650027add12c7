// STUN and TURN messages: a decoder that takes any received message apart (bounded by the
// bytes given, refusing malformed input with the reason), a builder for the messages this
// client sends, the long-term credential key, and MESSAGE-INTEGRITY / FINGERPRINT checks.
// Plain values and pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "reach/transport_address.h"

namespace korvane::reach {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kStunHeaderSize = 20;

using TransactionId = std::array<std::uint8_t, 12>;
// A transaction id from the system's random source.
TransactionId newTransactionId();

enum class StunClass : std::uint8_t { request = 0, indication = 1, success = 2, error = 3 };

namespace method {
inline constexpr std::uint16_t binding = 0x001;
inline constexpr std::uint16_t allocate = 0x003;
inline constexpr std::uint16_t refresh = 0x004;
inline constexpr std::uint16_t send = 0x006;
inline constexpr std::uint16_t data = 0x007;
inline constexpr std::uint16_t createPermission = 0x008;
inline constexpr std::uint16_t channelBind = 0x009;
}  // namespace method

namespace attr {
inline constexpr std::uint16_t mappedAddress = 0x0001;
inline constexpr std::uint16_t username = 0x0006;
inline constexpr std::uint16_t messageIntegrity = 0x0008;
inline constexpr std::uint16_t errorCode = 0x0009;
inline constexpr std::uint16_t unknownAttributes = 0x000A;
inline constexpr std::uint16_t channelNumber = 0x000C;
inline constexpr std::uint16_t lifetime = 0x000D;
inline constexpr std::uint16_t xorPeerAddress = 0x0012;
inline constexpr std::uint16_t data = 0x0013;
inline constexpr std::uint16_t realm = 0x0014;
inline constexpr std::uint16_t nonce = 0x0015;
inline constexpr std::uint16_t xorRelayedAddress = 0x0016;
inline constexpr std::uint16_t requestedTransport = 0x0019;
inline constexpr std::uint16_t messageIntegritySha256 = 0x001C;
inline constexpr std::uint16_t xorMappedAddress = 0x0020;
inline constexpr std::uint16_t software = 0x8022;
inline constexpr std::uint16_t fingerprint = 0x8028;
}  // namespace attr

// REQUESTED-TRANSPORT's protocol number for UDP, the only one a TURN allocation relays here.
inline constexpr std::uint8_t kTransportUdp = 17;

// Channel numbers a client may bind (0x5000-0x7FFF are reserved and never bound by us).
inline constexpr std::uint16_t kFirstChannel = 0x4000;
inline constexpr std::uint16_t kLastChannel = 0x4FFF;

struct StunErrorCode {
  int code = 0;        // 300-699
  std::string reason;  // the server's words, UTF-8
};

// A decoded message. The attributes this client understands are taken apart; any other
// comprehension-optional one is skipped, and comprehension-required ones are listed in
// `unknownRequired` for the caller to refuse (a request) or fail on (a response).
struct StunMessage {
  std::uint16_t method = 0;
  StunClass cls = StunClass::request;
  TransactionId transactionId{};

  std::optional<TransportAddress> mappedAddress;
  std::optional<TransportAddress> xorMappedAddress;
  std::optional<TransportAddress> xorRelayedAddress;
  std::vector<TransportAddress> xorPeerAddresses;  // CreatePermission may carry several
  std::optional<std::string> username;
  std::optional<std::string> realm;
  std::optional<std::string> nonce;
  std::optional<std::string> software;
  std::optional<StunErrorCode> errorCode;
  std::optional<std::uint32_t> lifetime;             // seconds
  std::optional<std::uint8_t> requestedTransport;    // IP protocol number
  std::optional<std::uint16_t> channelNumber;
  std::optional<std::vector<std::uint8_t>> data;
  std::vector<std::uint16_t> unknownAttributes;      // from an error 420's UNKNOWN-ATTRIBUTES
  std::vector<std::uint16_t> unknownRequired;

  // Whether a FINGERPRINT was present (decoding has checked it: a wrong one is refused).
  bool fingerprinted = false;
  // Whether a MESSAGE-INTEGRITY was present; verifyIntegrity checks it against a key.
  bool hasIntegrity = false;
  // The bytes decoded, so that the integrity can be checked once the key is known.
  std::vector<std::uint8_t> raw;
  // Where MESSAGE-INTEGRITY's attribute header starts in `raw` (when hasIntegrity).
  std::size_t integrityOffset = 0;

  bool isResponse() const { return cls == StunClass::success || cls == StunClass::error; }
};

// Takes one whole message apart. `bytes` must be exactly the message (a datagram, or one frame
// cut from a stream). Errors start with "stun: " and say what is wrong.
Result<StunMessage> decodeStun(std::span<const std::uint8_t> bytes);

// Checks the message's MESSAGE-INTEGRITY with `key` (the long-term key, or a short-term
// password's bytes). Fails when there is none or it does not match.
Status verifyIntegrity(const StunMessage& message, std::span<const std::uint8_t> key);

// The long-term credential key: MD5(username ":" realm ":" password). The texts go in as given
// (the relay's TURN REST credentials are ASCII, which needs no further preparation).
std::array<std::uint8_t, 16> longTermKey(std::string_view username, std::string_view realm,
                                         std::string_view password);

// Builds one message: attributes in the order added, each padded to four bytes with zeros;
// finish() seals it with MESSAGE-INTEGRITY and/or FINGERPRINT when asked. Values too long for
// their attribute (or a message over 64 KiB) make finish() fail.
class StunBuilder {
 public:
  StunBuilder(std::uint16_t method, StunClass cls, const TransactionId& id);

  StunBuilder& add(std::uint16_t type, std::span<const std::uint8_t> value);
  StunBuilder& addText(std::uint16_t type, std::string_view text);
  // MAPPED-ADDRESS's layout, as is.
  StunBuilder& addAddress(std::uint16_t type, const TransportAddress& address);
  // XOR-MAPPED-ADDRESS's layout (and XOR-PEER-ADDRESS, XOR-RELAYED-ADDRESS).
  StunBuilder& addXorAddress(std::uint16_t type, const TransportAddress& address);
  StunBuilder& addU32(std::uint16_t type, std::uint32_t value);
  StunBuilder& addErrorCode(int code, std::string_view reason);
  StunBuilder& addRequestedTransport(std::uint8_t protocol);
  StunBuilder& addChannelNumber(std::uint16_t channel);

  // `integrityKey` empty: no MESSAGE-INTEGRITY.
  Result<std::vector<std::uint8_t>> finish(std::span<const std::uint8_t> integrityKey = {},
                                           bool fingerprint = false);

 private:
  std::vector<std::uint8_t> bytes_;
  std::optional<std::string> error_;
};

// What authenticates a TURN request: the server's realm and nonce (from its 401 or 438
// answer) and the long-term key made from the credentials.
struct TurnAuth {
  std::string username;
  std::string realm;
  std::string nonce;
  std::array<std::uint8_t, 16> key{};
};

// The requests this client sends. Each carries FINGERPRINT, so that it is told apart from
// other traffic on a shared socket; the TURN ones carry the credentials and MESSAGE-INTEGRITY
// when `auth` is given (an Allocate's first try goes without, to learn the realm and nonce).
Result<std::vector<std::uint8_t>> bindingRequest(const TransactionId& id);
Result<std::vector<std::uint8_t>> allocateRequest(const TransactionId& id, const TurnAuth* auth,
                                                  std::optional<std::uint32_t> lifetime = std::nullopt);
// lifetime 0 releases the allocation.
Result<std::vector<std::uint8_t>> refreshRequest(const TransactionId& id, const TurnAuth& auth,
                                                 std::optional<std::uint32_t> lifetime);
Result<std::vector<std::uint8_t>> createPermissionRequest(const TransactionId& id, const TurnAuth& auth,
                                                          std::span<const TransportAddress> peers);
Result<std::vector<std::uint8_t>> channelBindRequest(const TransactionId& id, const TurnAuth& auth,
                                                     std::uint16_t channel, const TransportAddress& peer);
// A Send indication: unauthenticated by design, as relays take them.
Result<std::vector<std::uint8_t>> sendIndication(const TransactionId& id, const TransportAddress& peer,
                                                 std::span<const std::uint8_t> data);

}  // namespace korvane::reach
