/*
 * Checks relay addresses, loads the secret shared with the relay and makes time-limited
 * credentials from it. The functions share no state: time, secret and environment value come in as
 * arguments. An expiry from relayExpiry is meant for relayCredentials, which writes it into the
 * user name and signs that name, so equal expiries give a device equal credentials.
 */
#include "relay.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/encoding.h"
#include "base/text.h"
#include "platform/fs.h"

namespace korvane::control {
namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool isIPv6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

}  // namespace

std::optional<std::string> checkTurnURL(std::string_view url) {
  const std::string quoted = "\"" + std::string(url) + "\"";
  const std::string form = " is not a relay address of the form turn:host[:port][?transport=udp|tcp]";
  std::string_view rest;
  if (url.starts_with("turn:")) {
    rest = url.substr(5);
  } else if (url.starts_with("turns:")) {
    rest = url.substr(6);
  } else {
    return quoted + form;
  }
  // The query is cut off first, so the host and port rules below do not see it.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (query != "transport=udp" && query != "transport=tcp") {
      return quoted + form + " (the only query is transport=udp or transport=tcp)";
    }
  }
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return quoted + form + " (an IPv6 host needs its closing \"]\")";
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return quoted + form;
      port = after.substr(1);
      if (port.empty()) return quoted + form + " (the port is empty)";
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), isIPv6Char) ||
        host.find(':') == std::string_view::npos) {
      return quoted + form + " (bad IPv6 host)";
    }
  } else {
    // Splits at the last colon, so an unbracketed fd00::1 becomes host "fd00:" and port "1", and
    // the colon left in the host is refused below.
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) return quoted + form + " (the port is empty)";
    }
    if (host.empty()) return quoted + form + " (no host)";
    if (!std::all_of(host.begin(), host.end(), isNameChar)) return quoted + form + " (bad host)";
  }
  if (!port.empty()) {
    auto n = parseInt(port);
    // Checked apart from parseInt so that a signed port such as "+80" is refused.
    bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || !n || *n < 1 || *n > 65535) return quoted + form + " (the port must be 1-65535)";
  }
  return std::nullopt;
}

Result<std::string> loadRelaySecret(const std::string& file, std::string_view envValue) {
  if (file.empty()) return std::string(trimSpace(envValue));
  auto text = platform::readFile(file, kMaxRelaySecretBytes);
  if (!text) return err(wrap(text.error(), "relay secret file " + file + ": "));
  std::string secret(trimSpace(*text));
  // Naming a file means a secret is wanted, so a blank one is an error, while a blank environment
  // value just means none.
  if (secret.empty()) return err("relay secret file " + file + " is empty");
  return secret;
}

types::RelayCredentials relayCredentials(std::string_view secret, std::string_view deviceID, Time expiry) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(expiry.time_since_epoch());
  types::RelayCredentials c;
  c.Username = std::to_string(seconds.count()) + ":" + std::string(deviceID);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  // Signs the whole user name, so altering the expiry or device in it invalidates the password.
  // SHA-1 yields 20 bytes, which become 28 base64 characters.
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(c.Username.data()), c.Username.size(), mac.data(), &len);
  c.Password = base64Encode(std::span<const std::uint8_t>(mac.data(), len));
  c.ExpiresAt = Time(seconds);
  return c;
}

Time relayExpiry(Time now, Duration lifetime) {
  // The one-second floor also keeps the step from being zero, which would break the remainder
  // below.
  const Duration step = std::max<Duration>(lifetime / 24, std::chrono::seconds(1));
  const Duration since = now.time_since_epoch();
  Duration start = since - since % step;
  // The remainder takes the sign of the dividend, so before the epoch the line above rounds up: -1
  // s with an hour's step gives 0, corrected here to -3600 s.
  if (since % step < Duration::zero()) start -= step;
  return std::chrono::floor<std::chrono::seconds>(Time(start + lifetime));
}

}  // namespace korvane::control
