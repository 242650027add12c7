// The platform HTTP client on libcurl.
//
// libcurl does not support sharing one connection cache between easy handles used by concurrent
// threads, so connections are reused through a pool of easy handles instead: an exchange takes an
// idle handle (which keeps its open connections across curl_easy_reset) and gives it back when it
// is done. Name lookups and TLS sessions are shared between all handles through a share object
// with real locks. Thread-safe: one client may serve any number of tasks at once.
#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "platform/failure_text.h"
#include "platform/http.h"
#include "platform/linux/errno_text.h"
#include "platform/linux/http_trust_curl.h"

namespace korvane::platform {

namespace {

using linux_detail::errnoReason;
using text_detail::methodWord;
using text_detail::quoted;

// Enough for a client that a few tasks use at once; extra handles are closed when returned.
constexpr std::size_t kMaxIdleHandles = 8;
constexpr long kMaxRedirects = 10;

void globalInit() {
  static std::once_flag once;
  // curl_global_init is not thread-safe itself; it is done once for the process and never
  // undone, since other threads may still be running exchanges at exit.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one exchange collects from libcurl's callbacks.
struct Exchange {
  std::string body;
  // Of the last response head seen: interim (1xx) heads are replaced by later ones.
  std::string statusLine;
  bool sawHead = false;
  std::size_t maxBody = kDefaultMaxBody;
  bool stopAtMaxBody = false;
  std::chrono::steady_clock::time_point deadline;
  // Why onBody ended the transfer, if it did.
  bool full = false;  // stopAtMaxBody reached: a success
  bool tooLarge = false;
  bool timedOut = false;
};

// libcurl hands over decoded bytes in small pieces even when a tiny compressed answer expands
// to gigabytes, so the size cap and the time budget are checked here, piece by piece.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (std::chrono::steady_clock::now() >= ex->deadline) {
    ex->timedOut = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (n > ex->maxBody - ex->body.size()) {
    if (!ex->stopAtMaxBody) {
      ex->tooLarge = true;
      return CURL_WRITEFUNC_ERROR;
    }
    ex->body.append(data, ex->maxBody - ex->body.size());
    ex->full = true;
    return CURL_WRITEFUNC_ERROR;
  }
  ex->body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    ex->statusLine.assign(line);
    ex->sawHead = true;
  }
  return size * count;
}

// "HTTP/1.1 502 Bad Gateway" gives "Bad Gateway"; HTTP/2 and HTTP/3 heads carry no phrase.
std::string reasonPhrase(std::string_view statusLine) {
  auto sp = statusLine.find(' ');
  if (sp == std::string_view::npos) return "";
  std::string_view rest = statusLine.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  auto sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos) return "";
  return std::string(rest.substr(sp2 + 1));
}

// The parts of a URL that failure texts and proxy rules need, parsed by libcurl itself so that
// they agree with what it connects to.
struct UrlParts {
  std::string host;  // without brackets
  std::string port;  // the scheme's default when none is written
  std::string display;  // the URL with any password replaced by "***"
};

UrlParts urlParts(const std::string& url) {
  UrlParts parts;
  parts.display = url;
  CURLU* u = curl_url();
  if (u == nullptr) return parts;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* v = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &v, 0) == CURLUE_OK) {
      parts.host = v;
      curl_free(v);
      if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
        parts.host = parts.host.substr(1, parts.host.size() - 2);
      }
    }
    if (curl_url_get(u, CURLUPART_PORT, &v, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      parts.port = v;
      curl_free(v);
    }
    // A password in the URL must not reach logs or the user's screen through an error text.
    if (curl_url_get(u, CURLUPART_PASSWORD, &v, 0) == CURLUE_OK) {
      curl_free(v);
      if (curl_url_set(u, CURLUPART_PASSWORD, "***", 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_URL, &v, 0) == CURLUE_OK) {
        parts.display = v;
        curl_free(v);
      }
    }
  }
  curl_url_cleanup(u);
  return parts;
}

// `<Method> "<url>": ` for a request refused before it is sent; a password in the URL is hidden
// here as in every other failure text.
std::string failurePrefix(const HttpRequest& request) {
  return methodWord(request.method) + " " + quoted(urlParts(request.url).display) + ": ";
}

// The token characters of HTTP: method and header names.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// Header values may hold any text but line breaks and NUL.
bool isFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}


std::string hostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {
    globalInit();
    share_ = curl_share_init();
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlHttpClient::lockShare);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlHttpClient::unlockShare);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~CurlHttpClient() override {
    // Handles go before the share object they point to.
    for (CURL* h : idle_) curl_easy_cleanup(h);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  Result<HttpResponse> send(const HttpRequest& request) override {
    // A line break in a method or header would let text from elsewhere (a token, a name)
    // write headers or a second request of its own.
    if (!request.method.empty() && !isToken(request.method)) {
      return err(failurePrefix(request) + "invalid method " + quoted(request.method));
    }
    for (const auto& [name, value] : request.headers) {
      if (!isToken(name) || !isFieldValue(value)) {
        return err(failurePrefix(request) + "invalid header field " + quoted(name));
      }
    }
    CURL* h = acquire();
    if (h == nullptr) return err(failurePrefix(request) + "out of memory");
    auto result = follow(h, request);
    release(h);
    return result;
  }

 private:
  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlHttpClient*>(user)->shareLocks_[lockIndex(data)].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlHttpClient*>(user)->shareLocks_[lockIndex(data)].unlock();
  }
  static std::size_t lockIndex(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return i < kShareLocks ? i : kShareLocks - 1;
  }

  CURL* acquire() {
    {
      std::lock_guard lock(poolMu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* h) {
    // Reset drops the options of this exchange but keeps the handle's open connections.
    curl_easy_reset(h);
    {
      std::lock_guard lock(poolMu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  // One hop of the exchange: what to send and where.
  struct Hop {
    std::string method;
    std::string url;
    std::string_view body;
    bool bodyDropped = false;
  };

  // Redirects are followed here rather than by libcurl, so that each one is checked before
  // the request (and the secret in its body) goes anywhere, and every hop shares one budget.
  Result<HttpResponse> follow(CURL* h, const HttpRequest& request) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    const std::string prefix = failurePrefix(request);
    Hop hop{request.method.empty() ? "GET" : request.method, request.url, request.body, false};
    for (int n = 0;; ++n) {
      if (n > 0) curl_easy_reset(h);
      std::string next;
      auto res = perform(h, request, hop, deadline, next);
      if (!res || next.empty()) return res;
      if (n == kMaxRedirects) {
        return err(prefix + "stopped after " + std::to_string(kMaxRedirects) + " redirects");
      }
      if (auto refusal = http_detail::redirectRefusal(hop.url, next, res->status, hop.method)) {
        return err(prefix + *refusal);
      }
      if (http_detail::redirectDropsBody(res->status, hop.method)) {
        hop.method = "GET";
        hop.body = {};
        hop.bodyDropped = true;
      }
      hop.url = std::move(next);
    }
  }

  // Sends one hop; a redirect to follow comes back in `next` (absolute).
  Result<HttpResponse> perform(CURL* h, const HttpRequest& request, const Hop& hop,
                               std::chrono::steady_clock::time_point deadline, std::string& next) const {
    const UrlParts url = urlParts(hop.url);
    const std::string prefix = failurePrefix(request);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return err(Error(prefix + "timeout awaiting the response after " + std::to_string(timeout_.count()) + "ms", ETIMEDOUT));
    Exchange ex;
    ex.maxBody = request.maxBody;
    ex.stopAtMaxBody = request.stopAtMaxBody;
    ex.deadline = deadline;
    char errbuf[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    if (share_ != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share_);
    // Proxies come from the environment, but loopback services (the panel, a development
    // control plane) are always reached directly.
    if (http_detail::isLoopbackHost(url.host)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");

    const std::string& method = hop.method;
    // A development control plane's own CA, trusted beside the system's store.
    auto trust = extraTrust();
    if (trust && *trust) {
      if (Status added = linux_detail::addExtraTrust(h, **trust); !added) trust = std::unexpected(added.error());
    }
    if (!trust) return err(methodWord(method) + " " + quoted(url.display) + ": " + trust.error().message());
    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      // CURLOPT_POST with the body in memory; without POSTFIELDS libcurl would read stdin.
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.data());
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_slist* headers = nullptr;
    bool hasContentType = false;
    bool hasExpect = false;
    for (const auto& [name, value] : request.headers) {
      if (equalsIgnoreAsciiCase(name, "Content-Type")) {
        // A body dropped by a redirect takes its type along.
        if (hop.bodyDropped) continue;
        hasContentType = true;
      }
      if (equalsIgnoreAsciiCase(name, "Expect")) hasExpect = true;
      // "Name;" is libcurl's way to send a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers = curl_slist_append(headers, line.c_str());
    }
    // libcurl would otherwise label every body as a form and wait for "100 Continue" before
    // sending larger ones; callers say what they send.
    if (!hasContentType) headers = curl_slist_append(headers, "Content-Type:");
    if (!hasExpect) headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    // The buffers of this call must not be reachable from the pooled handle.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

    if (ex.tooLarge) return err(prefix + http_detail::bodyTooLarge(request.maxBody));
    if (ex.full) rc = CURLE_OK;
    if (ex.timedOut) rc = CURLE_OPERATION_TIMEDOUT;

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    HttpResponse resp;
    resp.status = static_cast<int>(status);
    if (rc != CURLE_OK) {
      Error why = failure(h, rc, errbuf, prefix, url, ex);
      // A head arrived and the body broke off: the caller may take what came.
      if (!request.keepCutBody || !ex.sawHead || status <= 0 || http_detail::isRedirect(resp.status)) {
        return err(std::move(why));
      }
      resp.cut = std::move(why);
    }
    if (http_detail::isRedirect(resp.status) && !resp.cut) {
      char* location = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
        next = location;
      }
    }
    std::string reason = reasonPhrase(ex.statusLine);
    resp.statusText = reason.empty() ? standardStatusText(resp.status)
                                     : std::to_string(resp.status) + " " + reason;
    resp.body = std::move(ex.body);
    return resp;
  }

  // `<Method> "<url>": <condition>`, with the conditions callers look for spelled out.
  Error failure(CURL* h, CURLcode rc, const char* errbuf, const std::string& prefix, const UrlParts& url,
                const Exchange& ex) const {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);

    auto target = [&]() {
      char* ip = nullptr;
      long port = 0;
      if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr &&
          ip[0] != '\0' && curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK &&
          port > 0) {
        return hostPort(ip, std::to_string(port));
      }
      return hostPort(url.host, url.port);
    };

    switch (rc) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return Error(prefix + "dial tcp: lookup " + url.host + ": no such host");
      case CURLE_COULDNT_RESOLVE_PROXY:
        return Error(prefix + "proxyconnect tcp: lookup proxy: no such host (" + detail + ")");
      case CURLE_COULDNT_CONNECT:
        if (osErrno != 0) {
          return Error(prefix + "dial tcp " + target() + ": connect: " +
                           errnoReason(static_cast<int>(osErrno)),
                       static_cast<int>(osErrno));
        }
        return Error(prefix + "dial tcp " + target() + ": " + detail);
      case CURLE_OPERATION_TIMEDOUT:
        return Error(prefix + (ex.sawHead ? "timeout reading the body after "
                                          : "timeout awaiting the response after ") +
                         std::to_string(timeout_.count()) + "ms",
                     ETIMEDOUT);
      case CURLE_PEER_FAILED_VERIFICATION:
        return Error(prefix + "tls: failed to verify certificate: " + detail);
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_ENGINE_NOTFOUND:
      case CURLE_SSL_ENGINE_SETFAILED:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_ENGINE_INITFAILED:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_SHUTDOWN_FAILED:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_CLIENTCERT:
        return Error(prefix + "tls: " + detail);
      case CURLE_TOO_MANY_REDIRECTS:
        return Error(prefix + "stopped after " + std::to_string(kMaxRedirects) + " redirects");
      default:
        break;
    }
    if (osErrno != 0) {
      // A reset or an unreachable network in the middle of the exchange.
      return Error(prefix + detail + ": " + errnoReason(static_cast<int>(osErrno)),
                   static_cast<int>(osErrno));
    }
    return Error(prefix + detail);
  }

  static constexpr std::size_t kShareLocks = CURL_LOCK_DATA_LAST + 1;

  const std::chrono::milliseconds timeout_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kShareLocks> shareLocks_;

  // poolMu_ guards:
  std::mutex poolMu_;
  std::vector<CURL*> idle_;
};

}  // namespace

std::unique_ptr<HttpClient> newHttpClient(std::chrono::milliseconds timeout) {
  return std::make_unique<CurlHttpClient>(timeout);
}

}  // namespace korvane::platform
