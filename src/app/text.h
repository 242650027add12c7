// The user's wording of errors: known technical and control-plane texts become fixed Chinese
// sentences that name the remedy; every other text is shown as it is. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace korvane::app {

// The sentence to show for `e`; the error's own text when no known condition matches.
std::string humanize(const Error& e);
// No error gives the empty string.
std::string humanize(const Error* e);
std::string humanize(const std::optional<Error>& e);
std::string humanize(const Status& s);

}  // namespace korvane::app
