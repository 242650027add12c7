// The platform HTTP client on WinHTTP.
//
// Exchanges run in WinHTTP's synchronous mode on the caller's thread. The client's time-out
// bounds the whole exchange: before every step (resolve and connect, send, each wait for the
// response and each read of the body) the step's WinHTTP time-outs are set to what is left,
// and redirects are followed here rather than inside WinHTTP so that every hop is bounded by
// the same budget and gets its own proxy decision.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "platform/windows/win_util.h"

#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "platform/failure_text.h"
#include "platform/http.h"
#include "platform/http_trust.h"
#include "platform/windows/http_trust_winhttp.h"

namespace korvane::platform {

namespace {

using text_detail::methodWord;
using text_detail::quoted;
using windows_detail::narrow;
using windows_detail::widen;
using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;

class Internet {
 public:
  Internet() = default;
  explicit Internet(HINTERNET h) : h_(h) {}
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  ~Internet() {
    if (h_ != nullptr) ::WinHttpCloseHandle(h_);
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_ = nullptr;
};

// A password in the URL must not reach logs or the user's screen through an error text.
std::string displayUrl(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto authorityEnd = url.find_first_of("/?#", scheme + 3);
  const auto at = url.rfind('@', authorityEnd == std::string::npos ? url.size() : authorityEnd);
  if (at == std::string::npos || at < scheme + 3) return url;
  const auto colon = url.find(':', scheme + 3);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

// RFC 9110 token characters: what a method and a header name may consist of.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A header value must not carry a line break (it would smuggle a header or a request of its
// own) or another control character; a tab is allowed.
bool isHeaderValue(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// WinHttpAddRequestHeadersEx (Windows 10 build 20348 and later) takes the header bytes as they
// are; declared here from its public documentation since MinGW's winhttp.h lacks it.
struct ExtendedHeader {
  union {
    const wchar_t* wideName;
    const char* name;
  };
  union {
    const wchar_t* wideValue;
    const char* value;
  };
};
using AddRequestHeadersExFn = DWORD(WINAPI*)(HINTERNET, DWORD, ULONGLONG, ULONGLONG, DWORD, ExtendedHeader*);

AddRequestHeadersExFn addRequestHeadersEx() {
  static const AddRequestHeadersExFn fn = [] {
    HMODULE module = ::GetModuleHandleW(L"winhttp.dll");
    FARPROC p = module != nullptr ? ::GetProcAddress(module, "WinHttpAddRequestHeadersEx") : nullptr;
    return reinterpret_cast<AddRequestHeadersExFn>(reinterpret_cast<void*>(p));
  }();
  return fn;
}

// Adds one header so that its UTF-8 bytes reach the wire unchanged where the system allows.
// Older systems only take UTF-16 text (and send Latin-1 there), so text beyond ASCII in a
// header is only exact with WinHttpAddRequestHeadersEx.
bool addHeader(HINTERNET request, const std::string& name, const std::string& value) {
  const DWORD modifiers = WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE;
  if (auto ex = addRequestHeadersEx()) {
    ExtendedHeader h{};
    h.name = name.c_str();
    h.value = value.c_str();
    return ex(request, modifiers, 0, 0, 1, &h) == ERROR_SUCCESS;
  }
  const std::wstring line = widen(name + ": " + value);
  return ::WinHttpAddRequestHeaders(request, line.c_str(), static_cast<DWORD>(line.size()), modifiers) != FALSE;
}


std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

struct Target {
  bool https = false;
  std::string host;  // without brackets
  int port = 0;
  std::string path;  // path and query, at least "/"
};

Result<Target> crack(const std::string& url) {
  const std::wstring wurl = widen(url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwSchemeLength = static_cast<DWORD>(-1);
  uc.dwHostNameLength = static_cast<DWORD>(-1);
  uc.dwUrlPathLength = static_cast<DWORD>(-1);
  uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &uc)) {
    return err("invalid URL");
  }
  Target t;
  if (uc.nScheme == INTERNET_SCHEME_HTTPS) {
    t.https = true;
  } else if (uc.nScheme != INTERNET_SCHEME_HTTP) {
    return err("unsupported protocol scheme");
  }
  t.host = narrow(std::wstring_view(uc.lpszHostName, uc.dwHostNameLength));
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') {
    t.host = t.host.substr(1, t.host.size() - 2);
  }
  if (t.host.empty()) return err("no host in URL");
  t.port = uc.nPort;
  t.path = narrow(std::wstring_view(uc.lpszUrlPath, uc.dwUrlPathLength));
  std::string extra = narrow(std::wstring_view(uc.lpszExtraInfo, uc.dwExtraInfoLength));
  // The fragment stays on the client.
  if (auto hash = extra.find('#'); hash != std::string::npos) extra.resize(hash);
  if (t.path.empty()) t.path = "/";
  t.path += extra;
  return t;
}

// The Location of a redirect, made absolute against the URL that answered.
std::string resolveLocation(const std::string& base, const Target& t, const std::string& loc) {
  const std::string lower = asciiLower(loc.substr(0, 8));
  if (lower.starts_with("http://") || lower.starts_with("https://")) return loc;
  const std::string scheme = t.https ? "https:" : "http:";
  if (loc.starts_with("//")) return scheme + loc;
  const auto authorityStart = base.find("://");
  const auto pathStart = base.find_first_of("/?#", authorityStart == std::string::npos ? 0 : authorityStart + 3);
  const std::string origin = pathStart == std::string::npos ? base : base.substr(0, pathStart);
  if (loc.starts_with("/")) return origin + loc;
  std::string dir = t.path.substr(0, t.path.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  if (loc.starts_with("?")) return origin + t.path.substr(0, t.path.find('?')) + loc;
  return origin + dir + loc;
}

std::wstring queryHeader(HINTERNET request, DWORD what) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring out(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, out.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  out.resize(size / sizeof(wchar_t));
  return out;
}

// True when the system has no route towards the host: WinHTTP reports that and a refused
// connection with the same code, but the user must be told which one it was.
bool noRouteTo(const std::string& host, int port) {
  if (http_detail::isLoopbackHost(host)) return false;
  windows_detail::ensureWinsock();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // Only literal addresses: a name would mean another lookup after the time may be spent.
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) return false;
  DWORD index = 0;
  const DWORD rc = ::GetBestInterfaceEx(found->ai_addr, &index);
  ::freeaddrinfo(found);
  return rc == ERROR_NETWORK_UNREACHABLE || rc == ERROR_HOST_UNREACHABLE;
}

std::string winhttpReason(DWORD code) {
  static HMODULE module = ::GetModuleHandleW(L"winhttp.dll");
  wchar_t* buf = nullptr;
  DWORD n = 0;
  if (module != nullptr) {
    n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                             FORMAT_MESSAGE_IGNORE_INSERTS,
                         module, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                         reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  std::string text;
  if (n != 0 && buf != nullptr) text = narrow(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) return windows_detail::errorReason(code);
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

enum class Step { connect, send, receive, read };

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(std::chrono::milliseconds timeout)
      : timeout_(timeout),
        // Proxies are chosen per request from the user's settings (applyProxy), so the session
        // itself goes direct.
        session_(::WinHttpOpen(L"Tessaly", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0)) {
    if (session_) {
      // Proxy discovery (fetching a configuration script) runs on the session's time-outs.
      const int ms = static_cast<int>(std::min<long long>(timeout_.count(), 0x7fffffff));
      ::WinHttpSetTimeouts(session_.get(), ms, ms, ms, ms);
      DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
      protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
      // Older systems refuse the TLS 1.3 bit; they still get TLS 1.2.
      if (!::WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        ::WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
      }
    }
  }

  Result<HttpResponse> send(const HttpRequest& request) override {
    const auto deadline = Clock::now() + timeout_;
    const std::string prefix = methodWord(request.method) + " " +
                               quoted(displayUrl(request.url)) + ": ";
    if (!session_) return err(prefix + "winhttp: " + winhttpReason(::GetLastError()));

    std::string method = request.method.empty() ? "GET" : request.method;
    if (!isToken(method)) return err(prefix + "net/http: invalid method " + quoted(method));
    for (const auto& [name, value] : request.headers) {
      if (!isToken(name)) return err(prefix + "net/http: invalid header field name " + quoted(name));
      if (!isHeaderValue(value)) return err(prefix + "net/http: invalid header field value for " + quoted(name));
    }
    std::string url = request.url;
    std::string body = request.body;
    bool bodyDropped = false;
    for (int hop = 0;; ++hop) {
      auto target = crack(url);
      if (!target) return err(prefix + target.error().message());
      Exchange ex;
      auto st = exchange(method, url, *target, request, bodyDropped, body, deadline, ex);
      if (!st) return err(prefix + st.error().message(), st.error().code());
      if (!http_detail::isRedirect(ex.status) || ex.location.empty() || ex.cut) {
        HttpResponse resp;
        resp.status = ex.status;
        resp.statusText = ex.reason.empty() ? standardStatusText(ex.status)
                                            : std::to_string(ex.status) + " " + ex.reason;
        resp.body = std::move(ex.body);
        if (ex.cut) resp.cut = Error(prefix + ex.cut->message(), ex.cut->code());
        return resp;
      }
      if (hop == kMaxRedirects) {
        return err(prefix + "stopped after " + std::to_string(kMaxRedirects) + " redirects");
      }
      const std::string next = resolveLocation(url, *target, ex.location);
      if (auto refusal = http_detail::redirectRefusal(url, next, ex.status, method)) return err(prefix + *refusal);
      if (http_detail::redirectDropsBody(ex.status, method)) {
        method = "GET";
        body.clear();
        bodyDropped = true;
      }
      url = next;
    }
  }

 private:
  struct Exchange {
    int status = 0;
    std::string reason;
    std::string location;
    std::string body;
    std::optional<Error> cut;  // the body broke off and the request keeps what came
  };

  Status exchange(const std::string& method, const std::string& url, const Target& t, const HttpRequest& req,
                  bool bodyDropped, const std::string& body, Clock::time_point deadline, Exchange& ex) const {
    const auto& headers = req.headers;
    Internet connection(::WinHttpConnect(session_.get(), widen(t.host).c_str(),
                                         static_cast<INTERNET_PORT>(t.port), 0));
    if (!connection) return failure(::GetLastError(), t, Step::connect, false);
    Internet request(::WinHttpOpenRequest(connection.get(), widen(method).c_str(), widen(t.path).c_str(),
                                          nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          t.https ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return failure(::GetLastError(), t, Step::connect, false);

    DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    if (!http_detail::isLoopbackHost(t.host)) applyProxy(request.get(), url);

    for (const auto& [name, value] : headers) {
      if (bodyDropped && equalsIgnoreAsciiCase(name, "Content-Type")) continue;
      if (!addHeader(request.get(), name, value)) return err("net/http: invalid header field " + quoted(name));
    }

    // A development control plane's own CA (KORVANE_CA_FILE): WinHTTP leaves an unknown root
    // to us, still checking the name and dates, and the chain is checked before the body goes out.
    auto trust = extraTrust();
    if (!trust) return err(trust.error());
    const bool ownRootCheck = t.https && trust->has_value();
    if (ownRootCheck) {
      if (Status usable = windows_detail::checkExtraTrust(**trust); !usable) return usable;
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      ::WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    }

    if (!setBudget(request.get(), deadline)) return timeoutError(false);
    const bool bodyNow = !ownRootCheck && !body.empty();
    if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                              bodyNow ? const_cast<char*>(body.data()) : WINHTTP_NO_REQUEST_DATA,
                              bodyNow ? static_cast<DWORD>(body.size()) : 0, static_cast<DWORD>(body.size()), 0)) {
      return failure(::GetLastError(), t, Step::send, false);
    }
    if (ownRootCheck) {
      if (Status trusted = windows_detail::verifyServerCertificate(request.get(), **trust); !trusted) return trusted;
      for (std::size_t sent = 0; sent < body.size();) {
        DWORD wrote = 0;
        if (!::WinHttpWriteData(request.get(), body.data() + sent, static_cast<DWORD>(body.size() - sent), &wrote)) {
          return failure(::GetLastError(), t, Step::send, false);
        }
        if (wrote == 0) return err("write tcp " + hostPort(t.host, t.port) + ": nothing written");
        sent += wrote;
      }
    }
    if (!setBudget(request.get(), deadline)) return timeoutError(false);
    if (!::WinHttpReceiveResponse(request.get(), nullptr)) {
      return failure(::GetLastError(), t, Step::receive, false);
    }

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return failure(::GetLastError(), t, Step::receive, true);
    }
    ex.status = static_cast<int>(status);
    ex.reason = narrow(queryHeader(request.get(), WINHTTP_QUERY_STATUS_TEXT));
    ex.location = narrow(queryHeader(request.get(), WINHTTP_QUERY_LOCATION));
    if (http_detail::isRedirect(ex.status) && !ex.location.empty()) return {};  // its body is not wanted
    // These answers have no body, whatever length they announce.
    if (method == "HEAD" || status == 204 || status == 304) return {};
    return readBody(request.get(), t, req, deadline, ex);
  }

  // A synchronous WinHttpReadData waits until its whole buffer is filled, so a server sending a
  // byte now and then could hold it far past the budget. Each read asks only for what has
  // arrived, and the wait for more is bounded by what is left of the budget.
  Status readBody(HINTERNET request, const Target& t, const HttpRequest& req, Clock::time_point deadline,
                  Exchange& ex) const {
    // WinHTTP takes a connection closed early for the end of the body; the length the server
    // announced says whether it was.
    DWORD announced = 0;
    DWORD announcedSize = sizeof announced;
    const bool hasLength =
        ::WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                              &announced, &announcedSize, WINHTTP_NO_HEADER_INDEX) != FALSE;
    std::vector<char> buf(64 * 1024);
    auto broke = [&](Status why) -> Status {
      if (!req.keepCutBody) return why;
      ex.cut = why.error();
      return {};
    };
    for (;;) {
      if (!setBudget(request, deadline)) return broke(timeoutError(true));
      DWORD avail = 0;
      if (!::WinHttpQueryDataAvailable(request, &avail)) return broke(failure(::GetLastError(), t, Step::read, true));
      if (avail == 0) {
        if (hasLength && ex.body.size() < announced) {
          return broke(err("unexpected EOF: the body ended after " + std::to_string(ex.body.size()) + " of " +
                           std::to_string(announced) + " bytes"));
        }
        return {};
      }
      if (Clock::now() >= deadline) return broke(timeoutError(true));
      DWORD got = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(avail, buf.size()));
      if (!::WinHttpReadData(request, buf.data(), want, &got)) {
        return broke(failure(::GetLastError(), t, Step::read, true));
      }
      if (got == 0) return {};
      if (got > req.maxBody - ex.body.size()) {
        if (!req.stopAtMaxBody) return err(http_detail::bodyTooLarge(req.maxBody));
        ex.body.append(buf.data(), req.maxBody - ex.body.size());
        return {};
      }
      ex.body.append(buf.data(), got);
    }
  }

  // Sets every time-out of the next step to what is left of the exchange's budget; false
  // when nothing is left.
  static bool setBudget(HINTERNET request, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    const int ms = static_cast<int>(std::min<long long>(left, 0x7fffffff));
    ::WinHttpSetTimeouts(request, ms, ms, ms, ms);
    return true;
  }

  Status timeoutError(bool sawHead) const {
    return err((sawHead ? "timeout reading the body after " : "timeout awaiting the response after ") +
                   std::to_string(timeout_.count()) + "ms",
               static_cast<int>(ERROR_WINHTTP_TIMEOUT));
  }

  // The conditions callers look for, spelled out: "connection refused", "no such host",
  // "timeout", "tls:"/"certificate", "network is unreachable".
  Status failure(DWORD code, const Target& t, Step step, bool sawHead) const {
    const int c = static_cast<int>(code);
    const std::string where = hostPort(t.host, t.port);
    switch (code) {
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return err("dial tcp: lookup " + t.host + ": no such host", c);
      case ERROR_WINHTTP_CANNOT_CONNECT:
        if (noRouteTo(t.host, t.port)) return err("dial tcp " + where + ": connect: network is unreachable", c);
        return err("dial tcp " + where + ": connect: connection refused", c);
      case ERROR_WINHTTP_TIMEOUT:
      case WSAETIMEDOUT:  // what some WinHTTP versions pass on from the socket
        if (step == Step::connect || step == Step::send) {
          return err("dial tcp " + where + ": timeout after " + std::to_string(timeout_.count()) + "ms", c);
        }
        return timeoutError(sawHead || step == Step::read);
      case ERROR_WINHTTP_CONNECTION_ERROR:
        return err("read tcp " + where + ": connection reset by peer", c);
      case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      case ERROR_WINHTTP_SECURE_INVALID_CA:
      case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      case ERROR_WINHTTP_SECURE_INVALID_CERT:
      case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        return err("tls: failed to verify certificate: " + winhttpReason(code), c);
      case ERROR_WINHTTP_SECURE_FAILURE:
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
        return err("tls: handshake failure (certificate or secure channel): " + winhttpReason(code), c);
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return err("malformed HTTP response from " + where, c);
      default:
        return err(winhttpReason(code), c);
    }
  }

  // The user's proxy settings: automatic detection or a configuration script when set,
  // otherwise a named proxy with its bypass list; nothing set means a direct connection.
  void applyProxy(HINTERNET request, const std::string& url) const {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&ie)) return;
    const std::wstring wurl = widen(url);
    bool applied = false;
    if (ie.fAutoDetect || ie.lpszAutoConfigUrl != nullptr) {
      WINHTTP_AUTOPROXY_OPTIONS options{};
      if (ie.fAutoDetect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
      }
      if (ie.lpszAutoConfigUrl != nullptr) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = ie.lpszAutoConfigUrl;
      }
      options.fAutoLogonIfChallenged = TRUE;
      WINHTTP_PROXY_INFO info{};
      if (::WinHttpGetProxyForUrl(session_.get(), wurl.c_str(), &options, &info)) {
        ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
        applied = true;
        if (info.lpszProxy != nullptr) ::GlobalFree(info.lpszProxy);
        if (info.lpszProxyBypass != nullptr) ::GlobalFree(info.lpszProxyBypass);
      }
    }
    if (!applied && ie.lpszProxy != nullptr) {
      WINHTTP_PROXY_INFO info{};
      info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      info.lpszProxy = ie.lpszProxy;
      info.lpszProxyBypass = ie.lpszProxyBypass;
      ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
    }
    if (ie.lpszAutoConfigUrl != nullptr) ::GlobalFree(ie.lpszAutoConfigUrl);
    if (ie.lpszProxy != nullptr) ::GlobalFree(ie.lpszProxy);
    if (ie.lpszProxyBypass != nullptr) ::GlobalFree(ie.lpszProxyBypass);
  }

  const std::chrono::milliseconds timeout_;
  const Internet session_;
};

}  // namespace

std::unique_ptr<HttpClient> newHttpClient(std::chrono::milliseconds timeout) {
  return std::make_unique<WinHttpClient>(timeout);
}

}  // namespace korvane::platform
