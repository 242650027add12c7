// The local control panel's HTTP handler: every path lies under "/ui/<token>/", requests must
// name this listener as their Host, and requests other than GET and HEAD must not come from
// another site (by Sec-Fetch-Site, and by Origin when one is sent). It serves the page, the
// status document and the snapshot event stream, and turns the page's actions into calls on the
// App.
//
// Thread-safe: the server calls ServeHTTP on a task per request; the handler keeps no state of
// its own beyond what it was made with, apart from the event streams it is serving and the
// status document's kept text.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "ui/status.h"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace korvane::app {
class App;
}

namespace korvane::ui {

// Window actions of the program that hosts the panel; either may be absent.
struct Hooks {
  std::function<void()> Hide;
  std::function<void()> Quit;
};

// Opens an address in the user's browser.
using Opener = std::function<Status(const std::string& address)>;

inline constexpr std::size_t kSmallBodyLimit = 65536;   // sign-in, features, auto-receive
inline constexpr std::size_t kLargeBodyLimit = 1048576;  // join, accept-invite

struct PanelOptions {
  // The control plane that the panel's sign-in goes to, also shown as "control_url"; empty means
  // the built-in default. A development program may point it elsewhere.
  std::string controlURL;
  // The account website (its registration page); empty means the built-in one.
  std::string accountSiteURL;
  CountersFunc counters;                  // the tunnel's traffic counters; none reads 0
  PathsFunc paths;                        // the tunnel's peer paths; none: nobody reachable
  std::shared_ptr<FileDropSource> files;  // none: the file drop is not part of this program
  Opener opener;                          // none: openBrowser
};

class Handler {
 public:
  // `port` is the listener's own port: only requests whose Host names 127.0.0.1 or localhost
  // with that port are served.
  Handler(std::shared_ptr<app::App> app, std::string token, Hooks hooks, int port, PanelOptions options = {});
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // One request. `body` reads the request body; null when the server has read it into req.body.
  void ServeHTTP(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* body);

  // Ends every event stream at its next step (the server is going away). Idempotent.
  void closeStreams();
  // Event streams being served now (each holds one snapshot subscription).
  int activeStreams() const { return streams_.load(); }

  const std::string& token() const { return token_; }
  std::string prefix() const { return "/ui/" + token_ + "/"; }

 private:
  struct Stream;

  void route(const std::string& method, const std::string& path, const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* body);
  void login(const std::string& body, httplib::Response& res);
  void features(const std::string& body, httplib::Response& res);
  void joinOrAccept(bool join, const httplib::Request& req, const httplib::ContentReader* body, httplib::Response& res);
  void events(httplib::Response& res);
  void fileDrop(const std::string& path, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* body);
  void startQuit();
  bool hostAllowed(const httplib::Request& req) const;
  bool sameSite(const httplib::Request& req) const;

  const std::shared_ptr<app::App> app_;
  const std::string token_;
  const Hooks hooks_;
  const int port_;
  const PanelOptions options_;
  const StatusSources sources_;
  StatusText statusText_;  // the status document kept between polls

  std::stop_source closing_;
  std::atomic<int> streams_{0};

  std::mutex quitMu_;
  // Guarded by quitMu_: the tasks that run the Quit hook, joined when the handler goes.
  std::vector<std::jthread> quitTasks_;
};

// 32 lower-case hexadecimal characters from 16 bytes of the system's cryptographic random source;
// from then on the log never writes them.
Result<std::string> NewToken();

// Opens `address` in the user's default browser (Linux: xdg-open; Windows: the shell's "open").
Status openBrowser(const std::string& address);

}  // namespace korvane::ui
