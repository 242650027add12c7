#include "platform/windows/winhttp_proxy.h"

#include <algorithm>
#include <memory>

namespace korvane::platform::windows_detail {
namespace {

using namespace std::chrono_literals;

// How long a discovery's answer stands: long enough that a heartbeat every few seconds does
// not discover again each time, short enough that a changed network is noticed soon. A failed
// or unfinished discovery is tried again sooner.
constexpr auto kFoundFor = 5min;
constexpr auto kNotFoundFor = 1min;
// Origins remembered at most; past it the memory starts afresh.
constexpr std::size_t kMaxRemembered = 64;

std::wstring proxyList(const WINHTTP_PROXY_RESULT& result) {
  std::wstring list;
  for (DWORD i = 0; i < result.cEntries; ++i) {
    const WINHTTP_PROXY_RESULT_ENTRY& e = result.pEntries[i];
    // The script's order is its preference: a DIRECT entry ends the list of proxies to try.
    if (!e.fProxy || e.pwszProxy == nullptr) break;
    if (!list.empty()) list += L';';
    list += e.pwszProxy;
    list += L':' + std::to_wstring(e.ProxyPort);
  }
  return list;
}

struct IeConfig {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG c{};
  IeConfig() = default;
  IeConfig(const IeConfig&) = delete;
  IeConfig& operator=(const IeConfig&) = delete;
  ~IeConfig() {
    if (c.lpszAutoConfigUrl != nullptr) ::GlobalFree(c.lpszAutoConfigUrl);
    if (c.lpszProxy != nullptr) ::GlobalFree(c.lpszProxy);
    if (c.lpszProxyBypass != nullptr) ::GlobalFree(c.lpszProxyBypass);
  }
};

void setProxy(HINTERNET request, const wchar_t* proxies, const wchar_t* bypass) {
  WINHTTP_PROXY_INFO info{};
  info.dwAccessType = proxies != nullptr && *proxies != L'\0' ? WINHTTP_ACCESS_TYPE_NAMED_PROXY
                                                               : WINHTTP_ACCESS_TYPE_NO_PROXY;
  info.lpszProxy = const_cast<wchar_t*>(proxies);
  info.lpszProxyBypass = const_cast<wchar_t*>(bypass);
  ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
}

// Fills the options WinHTTP takes from the question; they point into the question.
void autoProxyOptions(const ProxyQuestion& q, WINHTTP_AUTOPROXY_OPTIONS& options) {
  options = {};
  if (q.autoDetect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!q.autoConfigUrl.empty()) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = q.autoConfigUrl.c_str();
  }
  options.fAutoLogonIfChallenged = TRUE;
}

// The synchronous discovery, on a session of its own whose time-outs bound fetching the script.
std::optional<FoundProxy> discoverProxySync(const ProxyQuestion& question, std::chrono::milliseconds timeout) {
  HINTERNET session =
      ::WinHttpOpen(L"Tessaly", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) return std::nullopt;
  const int ms = static_cast<int>(std::min<long long>(timeout.count(), 0x7fffffff));
  ::WinHttpSetTimeouts(session, ms, ms, ms, ms);
  WINHTTP_AUTOPROXY_OPTIONS options;
  autoProxyOptions(question, options);
  WINHTTP_PROXY_INFO info{};
  std::optional<FoundProxy> found;
  if (::WinHttpGetProxyForUrl(session, question.url.c_str(), &options, &info)) {
    FoundProxy f;
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr) f.proxies = info.lpszProxy;
    found = std::move(f);
  }
  if (info.lpszProxy != nullptr) ::GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass != nullptr) ::GlobalFree(info.lpszProxyBypass);
  ::WinHttpCloseHandle(session);
  return found;
}

}  // namespace

std::optional<FoundProxy> discoverProxy(HINTERNET session, const ProxyQuestion& question,
                                        AsyncClock::time_point deadline) {
  HINTERNET resolver = nullptr;
  if (::WinHttpCreateProxyResolver(session, &resolver) != ERROR_SUCCESS || resolver == nullptr) return std::nullopt;
  auto call = std::make_shared<AsyncCall>();
  call->url = question.url;
  call->autoConfigUrl = question.autoConfigUrl;
  autoProxyOptions(question, call->autoProxy);
  // WinHTTP may read the options until the answer: they point into the call, not the question.
  if (!call->autoConfigUrl.empty()) call->autoProxy.lpszAutoConfigUrl = call->autoConfigUrl.c_str();
  // The resolver's handle may close without naming the call, so the call ends with its answer.
  const DWORD_PTR id = registerCall(call, CallEnd::firstCompletion);
  call->arm();
  if (::WinHttpGetProxyForUrlEx(resolver, call->url.c_str(), &call->autoProxy, id) != ERROR_IO_PENDING) {
    forgetCall(id);
    ::WinHttpCloseHandle(resolver);
    return std::nullopt;
  }
  std::optional<FoundProxy> found;
  const auto outcome = call->wait(deadline);
  if (outcome && outcome->status == WINHTTP_CALLBACK_STATUS_GETPROXYFORURL_COMPLETE) {
    WINHTTP_PROXY_RESULT result{};
    if (::WinHttpGetProxyResult(resolver, &result) == ERROR_SUCCESS) {
      found = FoundProxy{proxyList(result)};
      ::WinHttpFreeProxyResult(&result);
    }
  }
  // Ends a discovery still running; its late answer finds its call gone or unwaited for.
  ::WinHttpCloseHandle(resolver);
  return found;
}

bool ProxyChooser::asyncResolver(HINTERNET session) {
  if (how_ == Discovery::onWorker) return false;
  std::lock_guard lock(mu_);
  if (!asyncResolver_) {
    HINTERNET resolver = nullptr;
    asyncResolver_ = ::WinHttpCreateProxyResolver(session, &resolver) == ERROR_SUCCESS && resolver != nullptr;
    if (resolver != nullptr) ::WinHttpCloseHandle(resolver);
  }
  return *asyncResolver_;
}

void ProxyChooser::rememberLocked(const std::string& key, const std::optional<FoundProxy>& found) {
  if (remembered_.size() >= kMaxRemembered) remembered_.clear();
  remembered_[key] = Remembered{found, AsyncClock::now() + (found ? AsyncClock::duration(kFoundFor)
                                                                  : AsyncClock::duration(kNotFoundFor))};
}

std::optional<FoundProxy> ProxyChooser::discover(HINTERNET session, const std::string& key,
                                                 const ProxyQuestion& question, AsyncClock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    auto it = remembered_.find(key);
    if (it != remembered_.end() && AsyncClock::now() < it->second.until) return it->second.found;
  }
  if (!asyncResolver(session)) return discoverOnWorker(key, question, deadline);
  auto found = discoverProxy(session, question, deadline);
  std::lock_guard lock(mu_);
  rememberLocked(key, found);
  return found;
}

std::optional<FoundProxy> ProxyChooser::discoverOnWorker(const std::string& key, const ProxyQuestion& question,
                                                         AsyncClock::time_point deadline) {
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(mu_);
    // Workers that are done only have to be joined.
    std::erase_if(workers_, [](auto& w) {
      std::lock_guard doneLock(w.first->mu);
      return w.first->done;
    });
    auto it = running_.find(key);
    if (it != running_.end()) {
      running = it->second;  // the same question is being asked already: wait for that answer
    } else {
      running = std::make_shared<Running>();
      running_[key] = running;
      workers_.emplace_back(running, std::jthread([this, running, key, question] {
        auto found = discoverProxySync(question, scriptTimeout_);
        {
          std::lock_guard lock(mu_);
          rememberLocked(key, found);
          running_.erase(key);
        }
        {
          std::lock_guard doneLock(running->mu);
          running->done = true;
          running->found = std::move(found);
        }
        running->cv.notify_all();
      }));
    }
  }
  std::unique_lock lock(running->mu);
  while (!running->done) {
    const auto now = AsyncClock::now();
    if (now >= deadline) break;
    running->cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
  }
  if (running->done) return running->found;
  lock.unlock();
  // Until the worker answers, the exchanges for this origin go on without a discovered proxy.
  std::lock_guard chooserLock(mu_);
  if (running_.contains(key)) rememberLocked(key, std::nullopt);
  return std::nullopt;
}

void ProxyChooser::apply(HINTERNET session, HINTERNET request, const std::wstring& url, const std::string& origin,
                         AsyncClock::time_point discoveryDeadline) {
  IeConfig ie;
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&ie.c)) return;
  if (ie.c.fAutoDetect || ie.c.lpszAutoConfigUrl != nullptr) {
    ProxyQuestion question{url, ie.c.fAutoDetect != FALSE,
                           ie.c.lpszAutoConfigUrl != nullptr ? ie.c.lpszAutoConfigUrl : L""};
    // Settings changed since are a new question.
    const std::string key =
        origin + '\n' + narrow(question.autoConfigUrl) + (question.autoDetect ? "\n1" : "\n0");
    if (auto found = discover(session, key, question, discoveryDeadline)) {
      setProxy(request, found->proxies.c_str(), nullptr);
      return;
    }
  }
  // No script, or it did not answer in time: the named proxy, or direct.
  if (ie.c.lpszProxy != nullptr) setProxy(request, ie.c.lpszProxy, ie.c.lpszProxyBypass);
}

}  // namespace korvane::platform::windows_detail
