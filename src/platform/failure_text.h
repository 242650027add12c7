// Pieces of the failure texts the OS folders write, so that both systems word them alike:
// `Post "https://host/path": …`, `exec: "ip": …`. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace korvane::platform::text_detail {

// `s` in double quotes, with '"' and '\' escaped by a backslash.
std::string quoted(std::string_view s);

// An HTTP method as failure texts write it: "POST" becomes "Post"; no method means "Get".
std::string methodWord(std::string_view method);

}  // namespace korvane::platform::text_detail
