// The proxy of each WinHTTP request from the user's settings: a configuration script or
// automatic discovery when set, otherwise the named proxy with its bypass list; nothing set
// means a direct connection. Discovery (WPAD through DHCP and DNS, fetching and running a
// script) can take long whatever the time-outs say, so it is bounded by a deadline and what it
// found is remembered for a while per scheme, host and port. Where the system has WinHTTP's
// asynchronous resolver (Windows 8 and later) discovery is closed at the deadline; elsewhere
// (Wine, older systems) the synchronous discovery runs on a worker of the chooser, the caller
// stops waiting at the deadline, and the worker's late answer is remembered. Thread-safe.
#pragma once

#include "platform/windows/winhttp_async.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::platform::windows_detail {

// A proxy list as WINHTTP_OPTION_PROXY takes it; an empty list means going direct.
struct FoundProxy {
  std::wstring proxies;
};

// What discovery (autoDetect) or the script at autoConfigUrl (when not empty) says for url;
// nothing when it failed.
struct ProxyQuestion {
  std::wstring url;
  bool autoDetect = false;
  std::wstring autoConfigUrl;
};

// Asks the asynchronous session's resolver, giving up at the deadline; nothing when discovery
// failed or ran out of time, or the system has no such resolver.
std::optional<FoundProxy> discoverProxy(HINTERNET session, const ProxyQuestion& question,
                                        AsyncClock::time_point deadline);

class ProxyChooser {
 public:
  enum class Discovery { asyncWhereAvailable, onWorker };

  explicit ProxyChooser(std::chrono::milliseconds scriptTimeout, Discovery how = Discovery::asyncWhereAvailable)
      : scriptTimeout_(scriptTimeout), how_(how) {}
  ProxyChooser(const ProxyChooser&) = delete;
  ProxyChooser& operator=(const ProxyChooser&) = delete;
  // Waits for the workers still discovering (bounded by WinHTTP's time-outs).
  ~ProxyChooser() = default;

  // Sets the proxy of request, which goes to url; origin is its scheme, host and port.
  // Discovery, when the settings ask for it and nothing is remembered, ends at the deadline.
  void apply(HINTERNET session, HINTERNET request, const std::wstring& url, const std::string& origin,
             AsyncClock::time_point discoveryDeadline);

  // The remembered answer for key, or a discovery that ends at the deadline.
  std::optional<FoundProxy> discover(HINTERNET session, const std::string& key, const ProxyQuestion& question,
                                     AsyncClock::time_point deadline);

 private:
  struct Remembered {
    std::optional<FoundProxy> found;
    AsyncClock::time_point until;
  };
  // One discovery on a worker, which the callers asking the same question wait for.
  struct Running {
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu:
    bool done = false;
    std::optional<FoundProxy> found;
  };

  bool asyncResolver(HINTERNET session);
  std::optional<FoundProxy> discoverOnWorker(const std::string& key, const ProxyQuestion& question,
                                             AsyncClock::time_point deadline);
  void rememberLocked(const std::string& key, const std::optional<FoundProxy>& found);

  const std::chrono::milliseconds scriptTimeout_;
  const Discovery how_;
  // Lock order: mu_ before a Running's mu.
  std::mutex mu_;
  // Guarded by mu_:
  std::map<std::string, Remembered> remembered_;
  std::optional<bool> asyncResolver_;
  std::map<std::string, std::shared_ptr<Running>> running_;
  // Last, so that they are joined before the fields they write go: workers and what they run.
  std::vector<std::pair<std::shared_ptr<Running>, std::jthread>> workers_;
};

}  // namespace korvane::platform::windows_detail
