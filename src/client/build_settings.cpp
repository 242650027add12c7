/*
 * Returns three addresses fixed at build time; the macros are expected to be string literals,
 * whose storage lasts for the whole run, so the views stay valid.
 */
#include "client/build_settings.h"

#if !defined(KORVANE_DEFAULT_CONTROL_URL) || !defined(KORVANE_ACCOUNT_SITE_URL) || !defined(KORVANE_IPV4_ECHO_URL)
#error "the build must define KORVANE_DEFAULT_CONTROL_URL, KORVANE_ACCOUNT_SITE_URL and KORVANE_IPV4_ECHO_URL"
#endif

namespace korvane::client {

std::string_view builtinControlURL() { return KORVANE_DEFAULT_CONTROL_URL; }
std::string_view builtinAccountSiteURL() { return KORVANE_ACCOUNT_SITE_URL; }
std::string_view builtinIPv4EchoURL() { return KORVANE_IPV4_ECHO_URL; }

}  // namespace korvane::client
