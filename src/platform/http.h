// HTTP(S) client of the platform: libcurl on Linux, WinHTTP on Windows.
// Failures are worded so that callers can find the condition in the text:
// "connection refused", "no such host", "timeout", "tls:"/"certificate", "network is unreachable".
// A client is safe for concurrent use by several threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace korvane::platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  // The code, a blank and the reason phrase as received ("502 Bad Gateway"); the standard
  // phrase stands in where the server sent none.
  std::string statusText;
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // One whole exchange, body included, bounded by the client's time-out. Redirects are
  // followed; proxy settings come from the environment (Linux) or the system (Windows).
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

std::unique_ptr<HttpClient> newHttpClient(std::chrono::milliseconds timeout);

// "200 OK", "404 Not Found", …; "<code> " followed by nothing for unknown codes.
std::string standardStatusText(int status);

}  // namespace korvane::platform
