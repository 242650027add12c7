// The user's wording of errors: known technical and control-plane texts become fixed Chinese
// sentences that name the remedy, the control plane's other refusals, failures and unreadable
// answers sentences of their own; every other text is shown as it is. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace korvane::app {

// The sentence to show for `e`; the error's own text when no known condition matches. Beyond
// the fixed sentences, the control plane's refusal of a request keeps its reason after a colon,
// and its failures and answers that are not JSON get a sentence of their own.
std::string humanize(const Error& e);
// For a request the control plane refused, its reason alone (for a sentence that says the rest);
// otherwise what humanize gives.
std::string refusalReason(const Error& e);
// No error gives the empty string.
std::string humanize(const Error* e);
std::string humanize(const std::optional<Error>& e);
std::string humanize(const Status& s);

}  // namespace korvane::app
