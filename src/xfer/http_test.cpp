/*
 * Drives the three endpoints over real HTTP on a loopback port, with the service named alpha
 * behind them and a second service playing the other device. The tests check the exact answer
 * bytes and also what is left in the receive folders, since a staged copy must vanish after a
 * refusal, a rejection or a finished transfer. Transfers run apart from the requests, so checks on
 * their outcome wait for a final state instead of reading it once. The last test needs no server
 * and pins the JSON text of the item list.
 */
#include "xfer/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/test_access.h"
#include "xfer/test_support.h"

namespace korvane::xfer {
namespace {

using testing::filesIn;

// The endpoints on a loopback server, as the panel routes them.
class Endpoints : public ::testing::Test {
 protected:
  // The port is bound before the thread starts, so its number is known when the client is built.
  Endpoints() : options(testing::quickOptions(testing::freePort())), alpha(dirA.file("inbox"), nullptr, options) {
    server.Post("/send", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& b) {
      HandleSend(alpha, req, res, b);
    });
    server.Post("/respond", [this](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& b) { HandleRespond(alpha, req, res, b); });
    server.Post("/cancel", [this](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& b) { HandleCancel(alpha, req, res, b); });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // Bound and listening already: connections queue until the loop takes them.
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
    // Uploads of a few MiB take seconds on a busy machine under Wine.
    client->set_read_timeout(std::chrono::seconds(60));
    client->set_write_timeout(std::chrono::seconds(60));
  }
  // Stopping makes the listen call return, which lets the join finish. Both come before the
  // members are destroyed, because the handlers use alpha and a thread that is still joinable
  // would end the process.
  ~Endpoints() override {
    server.stop();
    thread.join();
  }

  // Builds the form with the text fields ahead of the file. With withFile false the file part is
  // missing altogether, which differs from a file of zero bytes.
  httplib::Result upload(const std::string& peerIP, const std::string& fileName, const std::string& data,
                         bool withFile = true) {
    httplib::MultipartFormDataItems items = {{"peer_ip", peerIP, "", ""}, {"peer_name", "beta", "", ""}};
    if (withFile) items.push_back({"file", data, fileName, "application/octet-stream"});
    return client->Post("/send", items);
  }
  static nlohmann::json body(const httplib::Result& r) { return nlohmann::json::parse(r->body); }
  // Compares the whole body, final newline included. The first check stops the helper when there
  // was no answer at all, before the result is dereferenced.
  static void expectError(const httplib::Result& r, const std::string& message) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->body, "{\"error\":\"" + message + "\"}\n");
  }
  std::vector<std::string> staged() const { return filesIn(dirA.file("inbox")); }

  // Members are built in this order and destroyed in reverse: alpha's constructor takes options
  // and a path in dirA, so both must come first, and alpha is gone before its folder is.
  Options options;
  platform::testing::TempDir dirA;
  platform::testing::TempDir dirB;
  Service alpha;
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(Endpoints, RefusedSendsLeaveNoStagedFile) {
  // The form is well formed but has no file part, so nothing is ever staged.
  expectError(upload("127.0.0.2", "a.txt", "data", false), "请选择文件");
  // Here and in the next case the file is staged before the service refuses the address or the
  // name, so the empty folder below shows that the rejected source removed its copy.
  expectError(upload("", "a.txt", "data"), "对方地址不正确");
  expectError(upload("127.0.0.2", "..", "data"), "文件名不正确");
  expectError(client->Post("/send", "not a form", "text/plain"), "没有读到文件");
  // The content type passes the form check but the parts cannot be read. The read fails before a
  // file part is seen, which gives the same message as a body that is no form.
  expectError(client->Post("/send", "--x\r\nbroken", "multipart/form-data; boundary=x"), "没有读到文件");
  EXPECT_TRUE(staged().empty());

  // A receive folder that cannot be made.
  ASSERT_TRUE(platform::writeFile(dirB.file("blocker"), "x", 0644));
  // The parent of this folder is a regular file, so creating the staged file fails, making the
  // folder fails too, and the second attempt is never reached.
  Service blocked(dirB.file("blocker/inbox"), nullptr, options);
  server.Post("/blocked", [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& b) {
    HandleSend(blocked, req, res, b);
  });
  httplib::MultipartFormDataItems items = {{"peer_ip", "127.0.0.2", "", ""}, {"file", "data", "a.txt", ""}};
  expectError(client->Post("/blocked", items), "无法暂存文件");
}

TEST_F(Endpoints, SendStagesTheUploadUntilTheTransferEnds) {
  Service beta(dirB.file("inbox"), nullptr, options);
  ASSERT_TRUE(beta.Listen("127.0.0.2"));
  // The extra 3 bytes keep the size, 2097155, off any round block size, so a lost or padded last
  // piece would show in the comparison.
  const std::string data = testing::patternBytes(2 * 1024 * 1024 + 3);
  auto r = upload("127.0.0.2", "photos/big.bin", data);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // The ID is taken from the parsed answer and then put back into the expected text, which proves
  // the body holds nothing else.
  const std::string id = body(r)["id"];
  EXPECT_EQ(r->body, "{\"id\":\"" + id + "\"}\n");
  auto item = testing::findItem(alpha, id);
  ASSERT_TRUE(item);
  // The folder part of the uploaded name "photos/big.bin" is gone from the item.
  EXPECT_EQ(item->name, "big.bin");
  EXPECT_EQ(item->peer, "beta");
  EXPECT_EQ(item->total, static_cast<std::int64_t>(data.size()));
  // While the receiver has not decided, the staged copy waits in the receive folder.
  ASSERT_EQ(staged().size(), 1u);
  EXPECT_TRUE(staged()[0].starts_with("send-")) << staged()[0];
  // Nobody else on the machine reads what is being sent, nor what was received.
  EXPECT_EQ(platform::testing::userOnly(dirA.file("inbox")), "");
  EXPECT_EQ(platform::testing::userOnly(dirA.file("inbox/" + staged()[0])), "");

  // The receiver's answers go through its own endpoints in the real program; the service here.
  std::optional<Item> waiting = testing::firstItem(beta);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(beta.Accept(waiting->id));
  EXPECT_EQ(testing::finalItem(alpha, id).status, "done");
  // Waits, because the sender's item can turn final a moment before its source is destroyed and
  // the copy removed.
  EXPECT_TRUE(testing::waitFor([&] { return staged().empty(); })) << "the staged copy goes with the transfer";
  ASSERT_TRUE(testing::waitFor([&] { return testing::finalItem(beta, waiting->id).status == "done"; }));
  EXPECT_TRUE(testing::readAll(dirB.file("inbox/big.bin")) == data);
  EXPECT_EQ(platform::testing::userOnly(dirB.file("inbox")), "");
  EXPECT_EQ(platform::testing::userOnly(dirB.file("inbox/big.bin")), "");

  // An empty file is a file too; a refused one takes its staged copy with it.
  auto empty = upload("127.0.0.2", "empty.txt", "");
  // The staged file is created when the part begins, not when data arrives, so an upload with no
  // data still has a copy to send and a total of 0.
  ASSERT_EQ(empty->status, 200) << empty->body;
  const std::string emptyID = body(empty)["id"];
  EXPECT_EQ(testing::findItem(alpha, emptyID)->total, 0);
  // The offer reaches beta on its own time. Its list then holds two items, the finished big.bin
  // and the new one, and only the waiting one can be rejected.
  ASSERT_TRUE(testing::waitFor([&] { return beta.Items().size() == 2; }));
  for (const auto& it : beta.Items()) {
    if (it.status == "waiting") {
      ASSERT_TRUE(beta.Reject(it.id));
    }
  }
  EXPECT_EQ(testing::finalItem(alpha, emptyID).error, "对方拒绝接收");
  EXPECT_TRUE(testing::waitFor([&] { return staged().empty(); }));
}

// The roles turn round here: beta sends, and alpha, the service behind the endpoints, receives and
// has to answer.
TEST_F(Endpoints, RespondAndCancel) {
  Service beta(dirB.file("inbox"), nullptr, options);
  ASSERT_TRUE(alpha.Listen("127.0.0.1"));
  auto id = beta.Send("127.0.0.1", "alpha", "x.txt", std::make_unique<testing::MemorySource>("xyz"), 3);
  ASSERT_TRUE(id);
  std::optional<Item> waiting = testing::firstItem(alpha);
  ASSERT_TRUE(waiting);

  expectError(client->Post("/respond", "not json", "application/json"), "请求无法识别");
  // The body is valid JSON, but "id" is a number, so this takes the type error path and not the
  // parse failure above.
  expectError(client->Post("/respond", R"({"id": 5, "accept": true})", "application/json"), "请求无法识别");
  expectError(client->Post("/respond", R"({"id": "nope", "accept": true})", "application/json"), "没有等待确认的文件");
  // The handler reads the body without looking at its content type and ignores keys it does not
  // know, so this answer counts.
  auto ok = client->Post("/respond", R"({"id": ")" + waiting->id + R"(", "accept": true, "other": 1})", "text/plain");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "{\"ok\":true}\n");
  EXPECT_EQ(testing::finalItem(alpha, waiting->id).status, "done");
  EXPECT_EQ(testing::readAll(dirA.file("inbox/x.txt")), "xyz");

  // A sent item takes no answer.
  auto sent = alpha.Send("127.0.0.9", "", "y.txt", std::make_unique<testing::MemorySource>("y"), 1);
  ASSERT_TRUE(sent);
  // The ID is real but belongs to an outgoing item, and the reply is the same as for an unknown
  // one.
  expectError(client->Post("/respond", R"({"id": ")" + *sent + R"(", "accept": true})", "application/json"),
              "没有等待确认的文件");

  // Unlike respond, cancel turns an unreadable body into an empty ID and lets the service refuse
  // it, hence the different message.
  expectError(client->Post("/cancel", "not json", "application/json"), "没有这次传输");
  auto cancelled = client->Post("/cancel", R"({"id": ")" + *sent + R"("})", "application/json");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->body, "{\"ok\":true}\n");
  EXPECT_EQ(testing::findItem(alpha, *sent)->status, "cancelled");
}

// The first item has an empty error and must show no such key; the second has one, placed between
// "status" and "peer_account". The text is compared as a whole, so a changed key order fails too.
TEST(ItemsJson, KeysInOrderAndErrorOnlyWhenSet) {
  const std::vector<Item> items = {
      {"00112233aabbccdd", "a.txt", "beta", "100.64.0.2", "send", 5, 10, "active", "", "me", true},
      {"ffeeddccbbaa9988", "b.txt", "", "100.64.0.3", "recv", 0, 0, "rejected", "已拒绝", "mallory", false},
  };
  EXPECT_EQ(itemsJson(items).dump(),
            R"([{"id":"00112233aabbccdd","name":"a.txt","peer":"beta","peer_ip":"100.64.0.2","direction":"send",)"
            R"("done":5,"total":10,"status":"active","peer_account":"me","peer_own":true},)"
            R"({"id":"ffeeddccbbaa9988","name":"b.txt","peer":"",)"
            R"("peer_ip":"100.64.0.3","direction":"recv","done":0,"total":0,"status":"rejected","error":"已拒绝",)"
            R"("peer_account":"mallory","peer_own":false}])");
}

}  // namespace
}  // namespace korvane::xfer
