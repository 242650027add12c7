// Addresses fixed when the program is built (CMake cache variables KORVANE_DEFAULT_CONTROL_URL,
// KORVANE_ACCOUNT_SITE_URL and KORVANE_IPV4_ECHO_URL). Thread-safe constants.
#pragma once

#include <string_view>

namespace korvane::client {

// The control plane used when the user names none (an https origin, no trailing "/").
std::string_view builtinControlURL();
// The account website, for the panel's sign-up link.
std::string_view builtinAccountSiteURL();
// The public IPv4 echo service asked for this host's public address (https, answers text).
std::string_view builtinIPv4EchoURL();

}  // namespace korvane::client
