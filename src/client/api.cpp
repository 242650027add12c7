/*
 * Turns requests into JSON POSTs under one base URL and decodes the answers. Register and
 * CreateInvite each build a body, hand it to postJSON and pass its errors on unchanged, so a
 * decoder only sees a complete body with a status below 300. postJSON needs the HTTP client that
 * NewAPI sets. SyncRequest sends nothing; it fills the request type that Register takes from local
 * state.
 */
#include "client/api.h"

#include "base/json.h"
#include "base/text.h"

namespace korvane::client {
namespace {

// The error body of a failed call, when it carries a usable text.
std::optional<std::string> errorBodyText(const std::string& body) {
  auto j = json::parse(body);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("error");
  if (it == j->end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  // Blank text counts as none, so postJSON falls back to the status text; otherwise the text is
  // returned untrimmed.
  if (trimSpace(text).empty()) return std::nullopt;
  return text;
}

}  // namespace

API NewAPI(std::string baseURL) {
  API api;
  api.BaseURL = std::move(baseURL);
  api.HTTP = platform::newHttpClient(kControlTimeout);
  return api;
}

Result<std::string> API::postJSON(std::string_view path, const std::string& body) const {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = BaseURL + std::string(path);
  // Nothing else goes into the headers: the session token travels inside the body.
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  req.maxBody = kControlMaxBody;
  req.keepCutBody = true;
  auto res = HTTP->send(req);
  // Without a response there is no status to add, so the error keeps its own code.
  if (!res) return std::unexpected(res.error());
  if (res->status < 300) {
    // Part of a success is no success; a refusal is still understood from what came of it.
    if (res->cut) return std::unexpected(*res->cut);
    return std::move(res->body);
  }
  // Statuses from 300 up, redirects included, end here as errors; a 403 becomes
  // kAnsweredStatusBase + 403.
  const int code = kAnsweredStatusBase + res->status;
  if (auto text = errorBodyText(res->body)) return err(*text, code);
  return err(res->statusText + ": " + std::string(trimSpace(res->body)), code);
}

Result<types::RegisterResponse> API::Register(const types::RegisterRequest& request) const {
  const char* path = request.CreateAccount ? "/api/v1/accounts/register" : "/api/v1/devices/register";
  auto body = postJSON(path, types::encodeRegisterRequest(request));
  if (!body) return std::unexpected(body.error());
  return types::decodeRegisterResponse(*body);
}

Result<types::InviteAnswer> API::CreateInvite(const std::string& token) const {
  json::Json j = json::Json::object();
  json::put(j, "token", token);
  auto body = postJSON("/api/v1/networks/invite", json::dumpCompact(j));
  if (!body) return std::unexpected(body.error());
  return types::decodeJson<types::InviteAnswer>(*body);
}

types::RegisterRequest SyncRequest(const LocalState& state) {
  types::RegisterRequest r;
  r.Name = state.Name;
  r.PublicKey = state.PublicKey;
  r.DeviceID = state.DeviceID;
  r.Endpoints = state.Endpoints;
  // Both flags are set even when ProvideExit is false or Advertise is empty, so the request marks
  // those values as given.
  r.ExitNodeSet = true;
  r.ExitNode = state.ProvideExit;
  r.RoutesSet = true;
  r.AdvertisedRoutes = state.Advertise;
  // Only one credential is filled in: a token wins over the setup key, even when the state holds
  // both.
  if (!state.Token.empty()) {
    r.Token = state.Token;
  } else {
    r.SetupKey = state.SetupKey;
  }
  return r;
}

}  // namespace korvane::client
