// The proxy of each WinHTTP request from the user's settings: a configuration script or
// automatic discovery when set, otherwise the named proxy with its bypass list; nothing set
// means a direct connection. Discovery (WPAD through DHCP and DNS, fetching and running a
// script) can take long whatever the time-outs say, so it is bounded by a deadline and what it
// found is remembered for a while per scheme, host and port. Thread-safe.
#pragma once

#include "platform/windows/winhttp_async.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace korvane::platform::windows_detail {

// A proxy list as WINHTTP_OPTION_PROXY takes it; an empty list means going direct.
struct FoundProxy {
  std::wstring proxies;
};

// Asks the asynchronous session what discovery or the script at autoConfigUrl (when not
// empty) says for url, giving up at the deadline; nothing when discovery failed or ran out of
// time.
std::optional<FoundProxy> discoverProxy(HINTERNET session, const std::wstring& url, bool autoDetect,
                                        const std::wstring& autoConfigUrl, AsyncClock::time_point deadline);

class ProxyChooser {
 public:
  // Sets the proxy of request, which goes to url; origin is its scheme, host and port.
  // Discovery, when the settings ask for it and nothing is remembered, ends at the deadline.
  void apply(HINTERNET session, HINTERNET request, const std::wstring& url, const std::string& origin,
             AsyncClock::time_point discoveryDeadline);

 private:
  struct Remembered {
    std::optional<FoundProxy> found;
    AsyncClock::time_point until;
  };

  std::mutex mu_;
  // Guarded by mu_:
  std::map<std::string, Remembered> remembered_;
};

}  // namespace korvane::platform::windows_detail
