// The control-plane address: the built-in default, the one taken from the environment, and
// the check and clean-up applied to an address the user typed. Pure apart from reading the
// environment; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::app {

// The control plane used when nobody names one; an https origin fixed when the program is built.
std::string builtinControlURL();

// The address to propose when the user gives none: KORVANE_CONTROL_URL, trimmed and normalised,
// when it is set and acceptable; otherwise the built-in default.
std::string DefaultControlURL();

// Checks an address the user typed and gives it back in the form the client stores: an absolute
// http or https URL with a host, no user information, no query or fragment and no trailing "/".
// An empty text gives the built-in default. A refusal's text is meant for the user.
Result<std::string> NormalizeControlURL(std::string_view text);

}  // namespace korvane::app
