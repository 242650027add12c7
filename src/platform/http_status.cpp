/*
 * Holds the HTTP decisions that need no network: the phrase for a status code, whether a redirect
 * may be followed and in what form, and which hosts are loopback. redirectRefusal compares both
 * URLs in the normal form origin() gives them and asks redirectDropsBody whether the next hop
 * still carries a body. A change to the method rules therefore also changes which redirects are
 * refused.
 */
#include <string>

#include "base/ip_text.h"
#include "base/text.h"
#include "platform/http.h"

namespace korvane::platform {

std::string standardStatusText(int status) {
  const char* reason = "";
  switch (status) {
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 204: reason = "No Content"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 413: reason = "Request Entity Too Large"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: break;
  }
  return std::to_string(status) + " " + reason;
}

namespace http_detail {
namespace {

// Scheme, host and port of an absolute URL, lower-cased, with the scheme's default port
// written out; empty when the text is not an absolute http(s) URL.
std::string origin(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  const std::string scheme = asciiLower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return {};
  std::string_view authority = url.substr(sep + 3);
  // Cut at the path first, so that an '@' or ':' further on cannot be taken for part of the
  // authority. Without a path, find_first_of gives npos and the whole rest stays.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  const auto close = authority.rfind(']');
  const auto colon = authority.rfind(':');
  // Colons inside brackets belong to an IPv6 address: "[::1]:8080" splits into "[::1]" and "8080",
  // while "[::1]" has no port.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return scheme + "://" + asciiLower(host) + ":" + std::string(port);
}

}  // namespace

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool redirectDropsBody(int status, std::string_view method) {
  return (status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST");
}

std::optional<std::string> redirectRefusal(std::string_view from, std::string_view to, int status,
                                           std::string_view method) {
  const std::string a = origin(from);
  const std::string b = origin(to);
  // A relative target has no "://" and ends up here too, so the caller must resolve it against the
  // current URL first.
  if (b.empty()) return "redirect to a place that is not an http or https address refused";
  if (a.starts_with("https:") && b.starts_with("http:")) {
    return "redirect from https to http refused";
  }
  // A POST answered with 302 goes on as a GET and passes; with 307 it keeps its body, as does a
  // PUT with 301, and needs the same origin.
  const bool repeatsBody = !redirectDropsBody(status, method) && method != "GET" && method != "HEAD";
  if (repeatsBody && a != b) return "redirect of a " + std::string(method) + " to another origin refused";
  return std::nullopt;
}

bool isLoopbackHost(std::string_view host) {
  // Only a complete pair of brackets is removed; "[::1" keeps its bracket and is not taken for an
  // address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string h = asciiLower(host);
  // The dot in the suffix matters: "panel.localhost" matches, "notlocalhost" does not.
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  auto v4 = parseIPv4(h);
  if (!v4) {
    auto v6 = parseIPv6(h);
    if (!v6) return false;
    if (*v6 == Ipv6Bytes{} || *v6 == Ipv6Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) return true;
    v4 = mappedIPv4(*v6);
    if (!v4) return false;
  }
  return (*v4)[0] == 127 || *v4 == Ipv4Bytes{};
}

std::string bodyTooLarge(std::size_t maxBody) {
  return "response body larger than " + std::to_string(maxBody) + " bytes";
}

}  // namespace http_detail
}  // namespace korvane::platform
