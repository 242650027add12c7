// The panel's view of the file drop service: its three HTTP endpoints, automatic receiving and
// the transfer list for the status document. The service itself lives in the file drop module;
// the program that hosts the panel hands it over through `FileDropSource`. Implementations must
// be thread-safe: every panel request runs on its own task.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace korvane::ui {

class FileDrop {
 public:
  virtual ~FileDrop() = default;
  // Each reads the request body through `body` and writes the whole answer itself; the panel's
  // security headers are already set when they run.
  virtual void HandleSend(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body) = 0;
  virtual void HandleRespond(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body) = 0;
  virtual void HandleCancel(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body) = 0;
  virtual void SetAuto(bool enabled) = 0;
  virtual bool Auto() const = 0;
  // The transfers as a JSON array, in the service's order.
  virtual nlohmann::ordered_json Items() const = 0;
  // Whether files can arrive now: a listener runs on the virtual address. An implementation
  // that cannot tell says no rather than promise what it does not know.
  virtual bool Receiving() const { return false; }
};

// Where the panel finds the service: `Files` makes it on first use, `Existing` answers none until
// then (the status document shows no transfer list before the service exists).
class FileDropSource {
 public:
  virtual ~FileDropSource() = default;
  virtual std::shared_ptr<FileDrop> Files() = 0;
  virtual std::shared_ptr<FileDrop> Existing() const = 0;
};

}  // namespace korvane::ui
