#include "platform/windows/winhttp_proxy.h"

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

}  // namespace

std::optional<FoundProxy> discoverProxy(HINTERNET session, const std::wstring& url, bool autoDetect,
                                        const std::wstring& autoConfigUrl, AsyncClock::time_point deadline) {
  HINTERNET resolver = nullptr;
  if (::WinHttpCreateProxyResolver(session, &resolver) != ERROR_SUCCESS || resolver == nullptr) return std::nullopt;
  auto call = std::make_shared<AsyncCall>();
  call->url = url;
  call->autoConfigUrl = autoConfigUrl;
  if (autoDetect) {
    call->autoProxy.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    call->autoProxy.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!call->autoConfigUrl.empty()) {
    call->autoProxy.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    call->autoProxy.lpszAutoConfigUrl = call->autoConfigUrl.c_str();
  }
  call->autoProxy.fAutoLogonIfChallenged = TRUE;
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

void ProxyChooser::apply(HINTERNET session, HINTERNET request, const std::wstring& url, const std::string& origin,
                         AsyncClock::time_point discoveryDeadline) {
  IeConfig ie;
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&ie.c)) return;
  if (ie.c.fAutoDetect || ie.c.lpszAutoConfigUrl != nullptr) {
    const std::wstring script = ie.c.lpszAutoConfigUrl != nullptr ? ie.c.lpszAutoConfigUrl : L"";
    // Settings changed since are a new question.
    const std::string key = origin + '\n' + narrow(script) + (ie.c.fAutoDetect ? "\n1" : "\n0");
    std::optional<FoundProxy> found;
    bool known = false;
    {
      std::lock_guard lock(mu_);
      auto it = remembered_.find(key);
      if (it != remembered_.end() && AsyncClock::now() < it->second.until) {
        found = it->second.found;
        known = true;
      }
    }
    if (!known) {
      found = discoverProxy(session, url, ie.c.fAutoDetect != FALSE, script, discoveryDeadline);
      std::lock_guard lock(mu_);
      if (remembered_.size() >= kMaxRemembered) remembered_.clear();
      remembered_[key] = Remembered{found, AsyncClock::now() + (found ? AsyncClock::duration(kFoundFor)
                                                                      : AsyncClock::duration(kNotFoundFor))};
    }
    if (found) {
      setProxy(request, found->proxies.c_str(), nullptr);
      return;
    }
  }
  // No script, or it did not answer in time: the named proxy, or direct.
  if (ie.c.lpszProxy != nullptr) setProxy(request, ie.c.lpszProxy, ie.c.lpszProxyBypass);
}

}  // namespace korvane::platform::windows_detail
