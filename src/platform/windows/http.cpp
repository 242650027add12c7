// The platform HTTP client on WinHTTP.
//
// Exchanges run in WinHTTP's asynchronous mode, driven step by step from the caller's thread.
// The client's time-out bounds the whole exchange: the caller waits for each step (resolve,
// connect and handshake, send, the response head, each part of the body) at most until the
// exchange's deadline, and there closes the request handle, the documented way to end an
// asynchronous operation. WinHTTP's own time-outs still follow what is left of the budget, but
// they restart with every byte, so a server trickling its head or a slow handshake is only
// bounded by the caller's deadline. Redirects are followed here rather than inside WinHTTP so
// that every hop is bounded by the same budget and gets its own proxy decision.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "platform/windows/win_util.h"

#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "platform/failure_text.h"
#include "platform/http.h"
#include "platform/http_trust.h"
#include "platform/windows/http_trust_winhttp.h"
#include "platform/windows/winhttp_async.h"
#include "platform/windows/winhttp_proxy.h"

namespace korvane::platform {

namespace {

using text_detail::methodWord;
using text_detail::quoted;
using windows_detail::AsyncCall;
using windows_detail::narrow;
using windows_detail::widen;
using Clock = windows_detail::AsyncClock;

constexpr int kMaxRedirects = 10;
// How long a request given up at its deadline may take to report its handle closed before the
// caller goes on; the call it leaves stays with WinHTTP until then.
constexpr std::chrono::milliseconds kCloseWait{500};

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

// A request handle of an asynchronous session and the call its completions go to. Closing it
// ends an operation still in flight; WinHTTP may still report about it afterwards, so the call
// (with the buffers WinHTTP was given) lives on in the registry until the handle is gone.
class AsyncRequest {
 public:
  explicit AsyncRequest(HINTERNET h) : h_(h) {
    if (h_ == nullptr) return;
    call_ = std::make_shared<AsyncCall>();
    id_ = windows_detail::registerCall(call_, windows_detail::CallEnd::handleClosing);
    if (!::WinHttpSetOption(h_, WINHTTP_OPTION_CONTEXT_VALUE, &id_, sizeof id_)) {
      // Its closing would not name the call: nothing may be started on it.
      const DWORD why = ::GetLastError();
      windows_detail::forgetCall(id_);
      ::WinHttpCloseHandle(h_);
      h_ = nullptr;
      ::SetLastError(why);
    }
  }
  AsyncRequest(const AsyncRequest&) = delete;
  AsyncRequest& operator=(const AsyncRequest&) = delete;
  ~AsyncRequest() {
    if (h_ == nullptr) return;
    ::WinHttpCloseHandle(h_);
    call_->waitClosed(Clock::now() + kCloseWait);
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  AsyncCall& call() const { return *call_; }
  DWORD_PTR id() const { return id_; }

 private:
  HINTERNET h_ = nullptr;
  std::shared_ptr<AsyncCall> call_;
  DWORD_PTR id_ = 0;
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
        // Proxies are chosen per request from the user's settings (ProxyChooser), so the
        // session itself goes direct.
        session_(::WinHttpOpen(L"Tessaly", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)),
        proxies_(timeout) {
    if (!session_) return;
    // Every handle made from the session reports to the one callback, set before any exists.
    if (::WinHttpSetStatusCallback(session_.get(), windows_detail::asyncStatusCallback,
                                   windows_detail::kAsyncNotifications, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      sessionError_ = ::GetLastError();
      return;
    }
    // Fetching a configuration script runs on the session's time-outs.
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
    ready_ = true;
  }

  Result<HttpResponse> send(const HttpRequest& request) override {
    const auto deadline = Clock::now() + timeout_;
    const std::string prefix = methodWord(request.method) + " " +
                               quoted(displayUrl(request.url)) + ": ";
    if (!ready_) return err(prefix + "winhttp: " + winhttpReason(session_ ? sessionError_ : openError_));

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
    AsyncRequest request(::WinHttpOpenRequest(connection.get(), widen(method).c_str(), widen(t.path).c_str(),
                                              nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                              t.https ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return failure(::GetLastError(), t, Step::connect, false);
    AsyncCall& call = request.call();

    DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    if (!http_detail::isLoopbackHost(t.host)) {
      // Discovery may take half of what is left; the exchange needs the rest.
      const auto now = Clock::now();
      const auto discoveryDeadline = deadline > now ? now + (deadline - now) / 2 : now;
      proxies_.apply(session_.get(), request.get(), widen(url), originOf(t), discoveryDeadline);
    }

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

    // WinHTTP reads the body from the call, which outlives this exchange if it is given up.
    call.sendBuffer = body;
    const std::string& out = call.sendBuffer;
    if (!setBudget(request.get(), deadline)) return timeoutError(false);
    const bool bodyNow = !ownRootCheck && !out.empty();
    call.arm();
    if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                              bodyNow ? const_cast<char*>(out.data()) : WINHTTP_NO_REQUEST_DATA,
                              bodyNow ? static_cast<DWORD>(out.size()) : 0, static_cast<DWORD>(out.size()),
                              request.id())) {
      return failure(::GetLastError(), t, Step::send, false);
    }
    // Some WinHTTP versions read the response head before they report the send done: once the
    // whole request is out, running out of time there means the answer is late.
    const std::optional<Step> onceSent = bodyNow || out.empty() ? std::optional(Step::receive) : std::nullopt;
    if (auto sent = await(call, deadline, t, Step::send, false, onceSent); !sent) return err(sent.error());
    if (ownRootCheck) {
      if (Status trusted = windows_detail::verifyServerCertificate(request.get(), **trust); !trusted) return trusted;
      for (std::size_t sent = 0; sent < out.size();) {
        call.arm();
        if (!::WinHttpWriteData(request.get(), out.data() + sent, static_cast<DWORD>(out.size() - sent), nullptr)) {
          return failure(::GetLastError(), t, Step::send, false);
        }
        auto wrote = await(call, deadline, t, Step::send, false);
        if (!wrote) return err(wrote.error());
        if (wrote->bytes == 0) return err("write tcp " + hostPort(t.host, t.port) + ": nothing written");
        sent += wrote->bytes;
      }
    }
    if (!setBudget(request.get(), deadline)) return timeoutError(false);
    call.arm();
    if (!::WinHttpReceiveResponse(request.get(), nullptr)) {
      return failure(::GetLastError(), t, Step::receive, false);
    }
    if (auto head = await(call, deadline, t, Step::receive, false); !head) return err(head.error());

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
    return readBody(request, t, req, deadline, ex);
  }

  // Each read asks only for what has arrived, and every wait for more ends at the deadline.
  Status readBody(const AsyncRequest& request, const Target& t, const HttpRequest& req, Clock::time_point deadline,
                  Exchange& ex) const {
    // WinHTTP takes a connection closed early for the end of the body; the length the server
    // announced says whether it was.
    DWORD announced = 0;
    DWORD announcedSize = sizeof announced;
    const bool hasLength =
        ::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &announced, &announcedSize, WINHTTP_NO_HEADER_INDEX) != FALSE;
    AsyncCall& call = request.call();
    std::vector<char>& buf = call.readBuffer;
    buf.resize(64 * 1024);
    auto broke = [&](Status why) -> Status {
      if (!req.keepCutBody) return why;
      ex.cut = why.error();
      return {};
    };
    for (;;) {
      if (!setBudget(request.get(), deadline)) return broke(timeoutError(true));
      call.arm();
      if (!::WinHttpQueryDataAvailable(request.get(), nullptr)) {
        return broke(failure(::GetLastError(), t, Step::read, true));
      }
      auto avail = await(call, deadline, t, Step::read, true);
      if (!avail) return broke(err(avail.error()));
      if (avail->bytes == 0) {
        if (hasLength && ex.body.size() < announced) {
          return broke(err("unexpected EOF: the body ended after " + std::to_string(ex.body.size()) + " of " +
                           std::to_string(announced) + " bytes"));
        }
        return {};
      }
      if (Clock::now() >= deadline) return broke(timeoutError(true));
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(avail->bytes, buf.size()));
      call.arm();
      if (!::WinHttpReadData(request.get(), buf.data(), want, nullptr)) {
        return broke(failure(::GetLastError(), t, Step::read, true));
      }
      auto read = await(call, deadline, t, Step::read, true);
      if (!read) return broke(err(read.error()));
      const DWORD got = read->bytes;
      if (got == 0) return {};
      if (got > req.maxBody - ex.body.size()) {
        if (!req.stopAtMaxBody) return err(http_detail::bodyTooLarge(req.maxBody));
        ex.body.append(buf.data(), req.maxBody - ex.body.size());
        return {};
      }
      ex.body.append(buf.data(), got);
    }
  }

  // The end of the operation just started on call: its outcome, or the step's failure when
  // WinHTTP reports one or the deadline comes first (the caller then closes the request).
  // onceSent: the step to name when the time ran out after the request had gone out.
  Result<AsyncCall::Outcome> await(AsyncCall& call, Clock::time_point deadline, const Target& t, Step step,
                                   bool sawHead, std::optional<Step> onceSent = std::nullopt) const {
    auto outcome = call.wait(deadline);
    if (!outcome) {
      const Step late = onceSent && call.requestSent() ? *onceSent : step;
      return err(failure(ERROR_WINHTTP_TIMEOUT, t, late, sawHead).error());
    }
    if (outcome->status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
      return err(failure(outcome->error, t, step, sawHead).error());
    }
    return *outcome;
  }

  static std::string originOf(const Target& t) {
    return (t.https ? "https://" : "http://") + asciiLower(hostPort(t.host, t.port));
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

  const std::chrono::milliseconds timeout_;
  const Internet session_;
  const DWORD openError_ = session_ ? 0 : ::GetLastError();
  DWORD sessionError_ = 0;
  bool ready_ = false;
  mutable windows_detail::ProxyChooser proxies_;
};

}  // namespace

std::unique_ptr<HttpClient> newHttpClient(std::chrono::milliseconds timeout) {
  return std::make_unique<WinHttpClient>(timeout);
}

}  // namespace korvane::platform
