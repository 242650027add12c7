// The wording of operating-system errors for the Linux platform files: "<op> <path>: <reason>"
// with the reason in lower case ("open /x: no such file or directory"), the errno kept as code.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::platform::linux_detail {

// strerror's text with its first letter lowered, so that callers matching lower-case
// conditions ("permission denied", "connection refused") find them.
std::string errnoReason(int errnum);

// "<op> <subject>: <reason>" with `errnum` as the code; `subject` may be empty.
Error errnoError(std::string_view op, std::string_view subject, int errnum);

}  // namespace korvane::platform::linux_detail
