// The file drop's panel endpoints: start a send from an uploaded file, answer an incoming
// request, cancel a transfer; and the transfer list as JSON. The panel's handler routes to them
// after its own checks. Each reads the request body through `body` and writes the whole answer.
// Thread-safe: they reach the service only through its locked operations.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "xfer/service.h"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace korvane::xfer {

// The text fields of the upload form are kept up to this many bytes each; JSON bodies are read
// up to this many bytes.
inline constexpr std::size_t kSmallBodyBytes = 65536;

// POST multipart form: "file" (the file part), "peer_ip", "peer_name". The file part is streamed
// into a staged copy in the receive folder ("send-..."), never held in memory; the copy is
// removed when the transfer has ended, or at once when the request fails.
void HandleSend(Service& s, const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body);
// {"id": "...", "accept": true|false}
void HandleRespond(Service& s, const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& body);
// {"id": "..."}
void HandleCancel(Service& s, const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body);

// Each item as {"id", "name", "peer", "peer_ip", "direction", "done", "total", "status"[, "error"]}.
nlohmann::ordered_json itemsJson(const std::vector<Item>& items);

}  // namespace korvane::xfer
