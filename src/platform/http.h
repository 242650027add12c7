// HTTP(S) client of the platform: libcurl on Linux, WinHTTP on Windows.
// Failures are worded so that callers can find the condition in the text:
// "connection refused", "no such host", "timeout", "tls:"/"certificate", "network is unreachable".
// A client is safe for concurrent use by several threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace korvane::platform {

// Answers larger than this are refused unless a request says otherwise.
inline constexpr std::size_t kDefaultMaxBody = 8u << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The most body bytes taken, counted after decompression. Past it the exchange fails with
  // "response body larger than N bytes", unless stopAtMaxBody: then reading stops there and
  // the bytes so far are the body.
  std::size_t maxBody = kDefaultMaxBody;
  bool stopAtMaxBody = false;
  // A body that the transport cut short after the head arrived (a closed connection, the
  // time-out) is returned as far as it came, with `cut` saying why, instead of failing.
  bool keepCutBody = false;
};

struct HttpResponse {
  int status = 0;
  // The code, a blank and the reason phrase as received ("502 Bad Gateway"); the standard
  // phrase stands in where the server sent none.
  std::string statusText;
  std::string body;
  // Only with keepCutBody: why the body ended before its end.
  std::optional<Error> cut;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // One whole exchange, body included, bounded by the client's time-out. Redirects are
  // followed, except from https to http and a 307/308 repeating a body to another origin,
  // which fail; proxy settings come from the environment (Linux) or the system (Windows).
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

std::unique_ptr<HttpClient> newHttpClient(std::chrono::milliseconds timeout);

// "200 OK", "404 Not Found", …; "<code> " followed by nothing for unknown codes.
std::string standardStatusText(int status);

namespace http_detail {

bool isRedirect(int status);
// Why a redirect from `from` to `to` (both absolute) must not be followed, or nothing: a
// redirect must never carry the request to plain http from https, nor repeat a body (a 307 or
// 308 of anything but GET and HEAD) at another origin.
std::optional<std::string> redirectRefusal(std::string_view from, std::string_view to, int status,
                                           std::string_view method);
// The method of the next hop: 303 (but for HEAD), and 301/302 after a POST, become a GET
// without a body, as browsers do.
bool redirectDropsBody(int status, std::string_view method);
std::string bodyTooLarge(std::size_t maxBody);
// Hosts reached directly, never through a proxy: localhost names and every way of writing a
// loopback or unspecified address (127/8, ::1, 0.0.0.0, ::, ::ffff:127.x), with or without
// brackets.
bool isLoopbackHost(std::string_view host);

}  // namespace http_detail

}  // namespace korvane::platform
