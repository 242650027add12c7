// Calls to the control plane: registering (sign-up, sign-in, setup key, sync, network switch,
// all through one request record) and making invite codes, JSON over HTTP(S) by POST.
// An API is never changed after NewAPI makes it and may be used from several threads at once;
// each call blocks for at most the client's 15-second time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/state.h"
#include "platform/http.h"
#include "types/records.h"

namespace korvane::client {

inline constexpr std::chrono::seconds kControlTimeout{15};
// The largest control-plane answer taken, after decompression: thousands of peers fit easily.
inline constexpr std::size_t kControlMaxBody = 4u << 20;
// A call the control plane answered with a failure status carries that status in its error's
// code, as kAnsweredStatusBase + status (above any errno or Winsock number), since its text is
// often the control plane's reason alone and the wording must still tell a refusal from a fault.
inline constexpr int kAnsweredStatusBase = 1 << 20;
// The failure status the control plane answered with, or 0 when the error is not such an answer.
inline int answeredStatus(const Error& e) {
  const int code = e.root().code();
  return code > kAnsweredStatusBase && code < kAnsweredStatusBase + 1000 ? code - kAnsweredStatusBase : 0;
}

struct API {
  // Scheme, host, optional port and path prefix, without a trailing "/"; used as given.
  std::string BaseURL;
  std::shared_ptr<platform::HttpClient> HTTP;

  // "/api/v1/accounts/register" for a sign-up (CreateAccount), else "/api/v1/devices/register".
  Result<types::RegisterResponse> Register(const types::RegisterRequest& request) const;
  // The new code and the network it invites into; the session token travels in the body.
  Result<types::InviteAnswer> CreateInvite(const std::string& token) const;

  // POSTs `body` (compact JSON) to BaseURL + path and returns the body of a success status
  // (below 300). A failure status becomes the error body's "error" text when it has a non-blank
  // one, else "<status text>: <trimmed body>", read from as much of the body as arrived.
  // Transport failures, and a success whose body broke off, are returned unchanged.
  Result<std::string> postJSON(std::string_view path, const std::string& body) const;
};

// An API with its own HTTP client (15-second time-out for a whole exchange).
API NewAPI(std::string baseURL);

// The request that re-registers the saved device: its name, key, identifier and endpoints, the
// complete exit-node and subnet choice, and the session token, or the setup key when there is
// no token (never both).
types::RegisterRequest SyncRequest(const LocalState& state);

}  // namespace korvane::client
