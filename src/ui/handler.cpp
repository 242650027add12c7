#include "ui/handler.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/app.h"
#include "app/snapshot_json.h"
#include "app/text.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "client/build_settings.h"
#include "platform/system.h"
#include "ui/file_drop.h"
#include "ui/page.h"

namespace korvane::ui {
namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";
// A body beyond its limit is still read to its end (and dropped) so the connection stays in step
// with the client; past this much the connection is given up instead.
constexpr std::size_t kDrainLimit = 64u << 20;
// How long an idle event stream waits before it checks that the client is still there.
constexpr auto kStreamIdleCheck = std::chrono::seconds(1);

void plain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", kTextType);
}

void sendJson(httplib::Response& res, int status, const json::Json& j) {
  res.status = status;
  res.set_content(json::dumpCompact(j) + "\n", kJsonType);
}

// The status document is large with many peers: the answer sends the kept text itself, where a
// body would be a copy of it.
void sendStatus(httplib::Response& res, const app::App& a, const StatusSources& sources, StatusText& texts) {
  std::shared_ptr<const std::string> text = texts.text(a, sources);
  const std::size_t n = text->size();
  res.status = 200;
  res.set_content_provider(n, kJsonType,
                           [text = std::move(text)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(text->data() + offset, std::min(length, text->size() - offset));
                           });
}

void sendError(httplib::Response& res, int status, const std::string& message) {
  json::Json j = json::Json::object();
  json::put(j, "error", message);
  sendJson(res, status, j);
}

void sendOk(httplib::Response& res) { res.status = 200, res.set_content("{\"ok\":true}\n", kJsonType); }

std::string snapshotJson(const app::App& a) { return app::encodeJson(a.Snapshot()) + "\n"; }

void sendSnapshot(httplib::Response& res, const app::App& a) {
  res.status = 200;
  res.set_content(snapshotJson(a), kJsonType);
}

// Reads at most `limit` bytes of the body into `out`. False when the body could not be read.
bool readBody(const httplib::Request& req, const httplib::ContentReader* reader, std::size_t limit, std::string& out) {
  out.clear();
  if (reader == nullptr) {
    out = req.body.substr(0, limit);
    return true;
  }
  std::size_t dropped = 0;
  const bool ok = (*reader)([&](const char* data, std::size_t n) {
    const std::size_t take = std::min(n, limit - out.size());
    out.append(data, take);
    dropped += n - take;
    return dropped <= kDrainLimit;
  });
  return ok || dropped > kDrainLimit;
}

// Decodes a body that must be one JSON object (or null, read as an empty one); the fields are
// read with `read`, which throws json::TypeError for a value of the wrong type.
template <class Read>
bool decodeObject(std::string_view text, Read read) {
  auto parsed = json::parse(text);
  if (!parsed) return false;
  if (parsed->is_null()) return true;
  if (!parsed->is_object()) return false;
  try {
    read(*parsed);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// One event stream's share of the handler: its subscription, ended exactly once however the
// stream ends (client gone, write failed, server closing, response dropped unsent).
struct Handler::Stream {
  app::Subscription sub;
  std::atomic<int>* count = nullptr;
  std::once_flag ended;
  bool sentFirst = false;

  void end() {
    std::call_once(ended, [&] {
      sub.cancel();
      count->fetch_sub(1);
    });
  }
};

Handler::Handler(std::shared_ptr<app::App> a, std::string token, Hooks hooks, int port, PanelOptions options)
    : app_(std::move(a)),
      token_(std::move(token)),
      hooks_(std::move(hooks)),
      port_(port),
      options_([&] {
        if (options.controlURL.empty()) options.controlURL = std::string(client::builtinControlURL());
        if (options.accountSiteURL.empty()) options.accountSiteURL = std::string(client::builtinAccountSiteURL());
        if (!options.opener) options.opener = openBrowser;
        return std::move(options);
      }()),
      sources_{options_.controlURL, options_.counters, options_.paths, options_.files} {}

Handler::~Handler() {
  closeStreams();
  std::lock_guard lock(quitMu_);
  quitTasks_.clear();  // joins
}

void Handler::closeStreams() { closing_.request_stop(); }

bool Handler::hostAllowed(const httplib::Request& req) const {
  if (req.get_header_value_count("Host") != 1) return false;
  const std::string host = req.get_header_value("Host");
  const std::string port = ":" + std::to_string(port_);
  if (!host.ends_with(port)) return false;
  const std::string_view name(host.data(), host.size() - port.size());
  return name == "127.0.0.1" || equalsFold(name, "localhost");
}

// Browsers that send no Sec-Fetch-Site still name the page that made a request in its Origin.
bool Handler::sameSite(const httplib::Request& req) const {
  const std::string site = req.get_header_value("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin" && site != "none") return false;
  if (!req.has_header("Origin")) return true;
  if (req.get_header_value_count("Origin") != 1) return false;
  const std::string origin = req.get_header_value("Origin");
  const std::string port = ":" + std::to_string(port_);
  return origin == "http://127.0.0.1" + port || origin == "http://localhost" + port;
}

void Handler::ServeHTTP(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* body) {
  // The security headers are the server's default headers, so every answer carries them, the
  // server's own error answers included.
  // A page of another site whose name was pointed at this address shares the panel's origin;
  // it is told apart by the Host it sends.
  if (!hostAllowed(req)) return plain(res, 403, "forbidden");
  if (req.path == "/") {
    res.status = 302;
    res.set_header("Location", prefix());
    return;
  }
  const std::string pre = prefix();
  // The token is a secret: how long the comparison takes must not tell how much of it was right.
  if (req.path.size() < pre.size() || !constantTimeEqual(std::string_view(req.path).substr(0, pre.size()), pre)) {
    return plain(res, 404, "404 page not found");
  }
  if (req.method != "GET" && req.method != "HEAD" && !sameSite(req)) return plain(res, 403, "forbidden");
  route(req.method, req.path.substr(pre.size()), req, res, body);
}

void Handler::route(const std::string& method, const std::string& path, const httplib::Request& req,
                    httplib::Response& res, const httplib::ContentReader* body) {
  app::App& a = *app_;
  std::string text;
  if (method == "GET") {
    if (path.empty() || path == "index.html") {
      auto page = PanelPage();
      res.status = 200;
      res.set_content(page ? std::string(*page) : std::string("页面缺失"), "text/html; charset=utf-8");
      return;
    }
    if (path == "api/status") return sendStatus(res, a, sources_, statusText_);
    if (path == "api/snapshot") return sendSnapshot(res, a);
    if (path == "api/events") return events(res);
  } else if (method == "POST") {
    if (path == "api/features") {
      readBody(req, body, kSmallBodyLimit, text);
      return features(text, res);
    }
    if (path == "api/routes/consent") {
      // Whether another account's device may route this computer's traffic: the user's call.
      readBody(req, body, kSmallBodyLimit, text);
      std::string id;
      bool allow = false;
      if (!decodeObject(text, [&](const json::Json& j) {
            json::get(j, "id", id);
            json::get(j, "allow", allow);
          })) {
        return sendError(res, 400, "请求无法识别");
      }
      if (auto st = a.SetRouteConsent(id, allow); !st) {
        return sendError(res, app::isFeatureError(st.error()) ? 400 : 502, app::humanize(st));
      }
      return sendStatus(res, a, sources_, statusText_);
    }
    if (path == "api/send" || path == "api/transfer/respond" || path == "api/transfer/cancel" ||
        path == "api/transfer/auto") {
      return fileDrop(path, req, res, body);
    }
    if (path == "api/login") {
      readBody(req, body, kSmallBodyLimit, text);
      return login(text, res);
    }
    if (path == "api/logout") {
      (void)a.Logout();
      return sendOk(res);
    }
    if (path == "api/invite") {
      if (auto st = a.CreateInvite(); !st) return sendError(res, 502, app::humanize(st));
      json::Json j = json::Json::object();
      json::put(j, "invite_code", a.Snapshot().InviteCode);
      return sendJson(res, 200, j);
    }
    if (path == "api/personal") {
      (void)a.UsePersonal();
      return sendStatus(res, a, sources_, statusText_);
    }
    if (path == "api/join") return joinOrAccept(true, req, body, res);
    if (path == "api/accept-invite") return joinOrAccept(false, req, body, res);
    if (path == "api/open-register") {
      const std::string& site = options_.accountSiteURL;
      if (!options_.opener(site + "#register")) {
        return sendError(res, 502, "没能打开浏览器。请手动打开 " + site + " ，再点页面上的「注册」。");
      }
      json::Json j = json::Json::object();
      json::put(j, "ok", true);
      json::put(j, "opened", true);
      return sendJson(res, 200, j);
    }
    if (path == "api/connect") {
      (void)a.Connect();
      return sendSnapshot(res, a);
    }
    if (path == "api/disconnect") {
      (void)a.Disconnect();
      return sendSnapshot(res, a);
    }
    if (path == "api/hide") {
      if (hooks_.Hide) hooks_.Hide();
      return sendSnapshot(res, a);
    }
    if (path == "api/quit") {
      // The hook starts only once the answer has been written: the server drops the response's
      // content source after sending it.
      std::string snap = snapshotJson(a);
      const std::size_t n = snap.size();
      res.status = 200;
      res.set_content_provider(
          n, kJsonType,
          [snap = std::move(snap)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(snap.data() + offset, std::min(length, snap.size() - offset));
          },
          [this](bool) { startQuit(); });
      return;
    }
  }
  plain(res, 404, "404 page not found");
}

void Handler::startQuit() {
  if (!hooks_.Quit) return;
  std::lock_guard lock(quitMu_);
  quitTasks_.emplace_back([quit = hooks_.Quit] { quit(); });
}

void Handler::login(const std::string& body, httplib::Response& res) {
  std::string username, password, name, invite;
  if (!decodeObject(body, [&](const json::Json& j) {
        json::get(j, "username", username);
        json::get(j, "password", password);
        json::get(j, "name", name);
        json::get(j, "invite_code", invite);
      })) {
    return sendError(res, 400, "请求无法识别");
  }
  if (auto st = app_->signIn(name, username, password, options_.controlURL, invite, false); !st) {
    return sendError(res, 502, app::humanize(st));
  }
  app_->syncDNS();
  sendOk(res);
}

void Handler::features(const std::string& body, httplib::Response& res) {
  bool magicDNS = false, provideExit = false;
  std::string useExit;
  std::vector<std::string> advertise;
  if (!decodeObject(body, [&](const json::Json& j) {
        json::get(j, "magic_dns", magicDNS);
        json::get(j, "provide_exit", provideExit);
        json::get(j, "use_exit", useExit);
        json::get(j, "advertise", advertise);
      })) {
    return sendError(res, 400, "请求无法识别");
  }
  if (auto st = app_->SetFeatures(magicDNS, provideExit, useExit, advertise); !st) {
    return sendError(res, 400, st.error().message());
  }
  sendOk(res);
}

void Handler::joinOrAccept(bool join, const httplib::Request& req, const httplib::ContentReader* body,
                           httplib::Response& res) {
  std::string text;
  if (!readBody(req, body, kLargeBodyLimit, text)) return sendError(res, 400, "请求读不出来");
  std::string name, username, password, controlURL, invite;
  if (!decodeObject(text, [&](const json::Json& j) {
        json::get(j, "invite_code", invite);
        if (!join) return;
        json::get(j, "name", name);
        json::get(j, "username", username);
        json::get(j, "password", password);
        json::get(j, "control_url", controlURL);
      })) {
    return sendError(res, 400, "请求格式不对");
  }
  if (join) {
    if (trimSpace(controlURL).empty()) controlURL = options_.controlURL;
    (void)app_->signIn(name, username, password, controlURL, invite, false);
  } else {
    (void)app_->AcceptInvite(invite);
  }
  sendSnapshot(res, *app_);
}

void Handler::fileDrop(const std::string& path, const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader* body) {
  std::shared_ptr<FileDrop> files = options_.files ? options_.files->Files() : nullptr;
  if (path == "api/transfer/auto") {
    std::string text;
    readBody(req, body, kSmallBodyLimit, text);
    bool enabled = false;
    if (!decodeObject(text, [&](const json::Json& j) { json::get(j, "enabled", enabled); })) enabled = false;
    if (files) files->SetAuto(enabled);
    return sendOk(res);
  }
  if (!files) {
    std::string drained;
    readBody(req, body, 0, drained);
    return sendError(res, 400, "文件快传暂不可用");
  }
  static const httplib::ContentReader kNoBody(
      [](httplib::ContentReceiver) { return true; },
      [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return true; });
  const httplib::ContentReader& reader = body ? *body : kNoBody;
  if (path == "api/send") return files->HandleSend(req, res, reader);
  if (path == "api/transfer/respond") return files->HandleRespond(req, res, reader);
  files->HandleCancel(req, res, reader);
}

void Handler::events(httplib::Response& res) {
  auto stream = std::make_shared<Stream>();
  stream->count = &streams_;
  streams_.fetch_add(1);
  stream->sub = app_->Subscribe();
  std::stop_token closing = closing_.get_token();
  app::App* a = app_.get();
  auto writeEvent = [](httplib::DataSink& sink, const app::Snapshot& s) {
    const std::string event = "data: " + app::encodeJson(s) + "\n\n";
    return sink.write(event.data(), event.size());
  };
  res.status = 200;
  res.set_chunked_content_provider(
      "text/event-stream; charset=utf-8",
      [stream, closing, a, writeEvent](std::size_t, httplib::DataSink& sink) {
        if (closing.stop_requested()) return false;
        if (!stream->sentFirst) {
          stream->sentFirst = true;
          return writeEvent(sink, a->Snapshot());
        }
        auto next = stream->sub.queue->nextUntil(closing, std::chrono::steady_clock::now() + kStreamIdleCheck);
        if (closing.stop_requested()) return false;
        if (next) return writeEvent(sink, *next);
        // Nothing new: a comment line, which the client ignores, finds out whether it is still
        // there (a write to a connection the client closed fails).
        return sink.write(":\n\n", 3);
      },
      [stream](bool) { stream->end(); });
}

Result<std::string> NewToken() {
  std::uint8_t raw[16];
  if (auto st = platform::randomBytes(raw); !st) return err(st.error());
  std::string token = hexEncode(raw);
  // The panel's address carries it, and tools that fail to open an address tend to quote it.
  hideInLog(token);
  return token;
}

}  // namespace korvane::ui
