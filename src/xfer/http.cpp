/*
 * Turns the panel's HTTP requests into calls on the transfer service and its results into JSON
 * answers. An upload is streamed into a staged file, closed, reopened for reading and handed to
 * the service inside a source whose destructor deletes the copy. The answers to incoming offers
 * and the cancellations take a small JSON body instead, cut at a fixed size, and pass its id on.
 * Failures, whether found here or reported by the service, mostly leave as status 400 with an
 * "error" text. The handlers keep their state in locals, so requests share only the service.
 */
#include "xfer/http.h"

#include <httplib.h>

#include "base/json.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace korvane::xfer {

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

void writeJSON(httplib::Response& res, const json::Json& value) {
  res.status = 200;
  res.set_content(json::dumpCompact(value) + "\n", kJsonType);
}

void writeErr(httplib::Response& res, const std::string& message) {
  json::Json j = json::Json::object();
  json::put(j, "error", message);
  res.status = 400;
  res.set_content(json::dumpCompact(j) + "\n", kJsonType);
}

void writeOk(httplib::Response& res) {
  json::Json j = json::Json::object();
  json::put(j, "ok", true);
  writeJSON(res, j);
}

// The first `limit` bytes of the body; the rest is read and dropped.
std::string readSmallBody(const httplib::ContentReader& body) {
  std::string out;
  body([&](const char* data, std::size_t n) {
    // Once the limit is reached the count is 0, yet the callback goes on returning true so the
    // body is drained. With 65,000 bytes held and 1,000 arriving, 536 are kept.
    out.append(data, std::min(n, kSmallBodyBytes - out.size()));
    return true;
  });
  return out;
}

// A staged upload, read by the sending task; the copy goes when the transfer has ended.
class StagedSource final : public Source {
 public:
  StagedSource(std::unique_ptr<platform::File> file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  // Closes before removing, since Windows can refuse to delete a file that is still open.
  ~StagedSource() override {
    (void)file_->close();
    (void)platform::removeFile(path_);
  }
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override { return file_->read(buffer); }
  // The pointer is borrowed and ends with this source.
  platform::File* file() override { return file_.get(); }

 private:
  std::unique_ptr<platform::File> file_;
  std::string path_;
};

Result<std::pair<std::unique_ptr<platform::File>, std::string>> createStaged(const std::string& inbox) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The folder is made only after a first create has failed, so the usual upload skips that
    // step. The second try also draws a new id.
    if (attempt == 1 && !platform::makeDirs(inbox, kInboxMode)) break;
    const std::string path = platform::joinPath(inbox, "send-" + newID());
    auto f = platform::File::createNew(path, kFileMode);
    if (f) return std::make_pair(std::move(*f), path);
  }
  return err("无法暂存文件");
}

}  // namespace

void HandleSend(Service& s, const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body) {
  if (req.method != "POST") {
    res.status = 405;
    res.set_content("method", "text/plain; charset=utf-8");
    return;
  }
  if (!req.is_multipart_form_data()) {
    (void)readSmallBody(body);
    return writeErr(res, "没有读到文件");
  }

  std::string field;  // the part being read
  std::string peerIP, peerName, fileName;
  std::unique_ptr<platform::File> staged;
  std::string stagedPath;
  bool sawFile = false;
  bool inFile = false;
  std::string failure;  // set when we stop the upload ourselves
  std::int64_t copied = 0;

  const bool read = body(
      [&](const httplib::MultipartFormData& part) {
        field = part.name;
        inFile = false;
        // Only the first "file" part is stored. A later one leaves inFile false and matches no
        // text field, so its bytes are dropped.
        if (part.name == "file" && !sawFile) {
          sawFile = true;
          fileName = part.filename;
          auto made = createStaged(s.Inbox());
          if (!made) {
            failure = made.error().message();
            // Returning false ends the read; the text in `failure` then tells our own stop from a
            // broken upload.
            return false;
          }
          staged = std::move(made->first);
          stagedPath = std::move(made->second);
          inFile = true;
        }
        return true;
      },
      [&](const char* data, std::size_t n) {
        if (inFile) {
          if (!staged->write({reinterpret_cast<const std::uint8_t*>(data), n})) {
            failure = "读取文件中断";
            return false;
          }
          // Counts the bytes really written; this becomes the size given to Send.
          copied += static_cast<std::int64_t>(n);
          return true;
        }
        std::string* text = field == "peer_ip" ? &peerIP : field == "peer_name" ? &peerName : nullptr;
        // Content may arrive in several pieces, so each is appended up to the limit. The inner min
        // keeps the unsigned subtraction from wrapping.
        if (text) text->append(data, std::min(n, kSmallBodyBytes - std::min(kSmallBodyBytes, text->size())));
        return true;
      });

  auto dropStaged = [&] {
    if (!staged) return;
    (void)staged->close();
    (void)platform::removeFile(stagedPath);
    staged.reset();
  };
  if (!read || !failure.empty()) {
    dropStaged();
    if (!failure.empty()) return writeErr(res, failure);
    return writeErr(res, sawFile ? "读取文件中断" : "没有读到文件");
  }
  // Must come before the close below, as `staged` is null when no file part came.
  if (!sawFile) return writeErr(res, "请选择文件");
  // A write error may show only at close, so the result is checked before the copy is used.
  if (!staged->close()) {
    dropStaged();
    return writeErr(res, "读取文件中断");
  }
  // dropStaged does nothing after this, which is why a failed reopen removes the path itself.
  staged.reset();
  auto reopened = platform::File::openRead(stagedPath);
  if (!reopened) {
    (void)platform::removeFile(stagedPath);
    return writeErr(res, "无法读取暂存文件");
  }
  // From here the source owns the staged copy: it goes when the transfer ends, or now.
  auto id = s.Send(peerIP, peerName, fileName, std::make_unique<StagedSource>(std::move(*reopened), stagedPath),
                   copied);
  if (!id) return writeErr(res, id.error().message());
  json::Json j = json::Json::object();
  json::put(j, "id", *id);
  writeJSON(res, j);
}

void HandleRespond(Service& s, const httplib::Request&, httplib::Response& res, const httplib::ContentReader& body) {
  std::string id;
  bool accept = false;
  auto parsed = json::parse(readSmallBody(body));
  try {
    if (!parsed || !parsed->is_object()) return writeErr(res, "请求无法识别");
    json::get(*parsed, "id", id);
    json::get(*parsed, "accept", accept);
  } catch (const json::TypeError&) {
    return writeErr(res, "请求无法识别");
  }
  // Accept runs only if the body set the flag to true; otherwise the offer is rejected.
  auto done = accept ? s.Accept(id) : s.Reject(id);
  if (!done) return writeErr(res, done.error().message());
  writeOk(res);
}

void HandleCancel(Service& s, const httplib::Request&, httplib::Response& res, const httplib::ContentReader& body) {
  std::string id;
  // A body that does not parse is no error here: Cancel gets the empty id and its result decides
  // the answer.
  auto parsed = json::parse(readSmallBody(body));
  if (parsed && parsed->is_object()) {
    try {
      json::get(*parsed, "id", id);
    } catch (const json::TypeError&) {
      id.clear();  // an unreadable body leaves the id empty
    }
  }
  if (auto done = s.Cancel(id); !done) return writeErr(res, done.error().message());
  writeOk(res);
}

nlohmann::ordered_json itemsJson(const std::vector<Item>& items) {
  json::Json out = json::Json::array();
  for (const auto& it : items) {
    json::Json j = json::Json::object();
    json::put(j, "id", it.id);
    json::put(j, "name", it.name);
    json::put(j, "peer", it.peer);
    json::put(j, "peer_ip", it.peerIP);
    json::put(j, "direction", it.direction);
    json::put(j, "done", it.done);
    json::put(j, "total", it.total);
    json::put(j, "status", it.status);
    // The "error" key appears only for an item that has an error text.
    json::putOmitEmpty(j, "error", it.error);
    json::put(j, "peer_account", it.peerAccount);
    json::put(j, "peer_own", it.peerOwn);
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace korvane::xfer
