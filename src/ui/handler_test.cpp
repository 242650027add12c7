/*
 * Sends HTTP requests to a running panel and compares status, headers and body with what each
 * route promises. A request passes the Host check, the token prefix and, unless it only reads, the
 * same-site check before route picks an action; the first tests cover those gates and the later
 * ones the actions behind them. Effects are read back from the App's snapshot or state, or from
 * the test control plane, as well as from the answer. Tests that need their own hooks or options
 * hand them to start before sending requests. The last two tests check the token source without
 * any requests.
 */
#include "ui/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "app/testing/app_test_peer.h"
#include "app/text.h"
#include "base/json.h"
#include "base/log.h"
#include "ui/file_drop.h"
#include "ui/testing/event_reader.h"
#include "ui/testing/panel_fixture.h"

namespace korvane::ui {
namespace {

using app::AppTestPeer;
using testing::EventReader;
using testing::PanelTest;

// Needs a result that holds an answer, since r is dereferenced directly. A body that is not JSON
// records a failure and yields a null value, so the calling test runs on to its own checks.
json::Json body(const httplib::Result& r) {
  auto j = json::parse(r->body);
  EXPECT_TRUE(j.has_value()) << r->body;
  return j ? *j : json::Json();
}

// The ASSERT leaves only this helper, not the calling test; `what` names the request in the
// failure message.
void expectSecurityHeaders(const httplib::Result& r, const std::string& what) {
  ASSERT_TRUE(r) << what;
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store") << what;
  // get_header_value shows just one of several equal headers, so the count is what reveals a
  // handler that adds its own Cache-Control beside the server's default.
  EXPECT_EQ(r->get_header_value_count("Cache-Control"), 1u) << what;
  // Never inside another page's frame, where a click meant for that page lands on the panel.
  EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'") << what;
  EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY") << what;
}

// One table for the order of the gates in ServeHTTP and for the paths route knows. A refused
// method and an unknown path get the same 404, so the answer does not tell whether a path exists
// under another method.
TEST_F(PanelTest, RoutesMethodsAndStatuses) {
  const std::string pre = handler->prefix();
  struct Case {
    std::string method, path;
    // A Host given here replaces the one the client would fill in itself.
    httplib::Headers headers;
    int status;
    std::string bodyStart;  // what the answer starts with
    std::string type;       // content type, "" for any
  };
  const std::string text = "text/plain; charset=utf-8", json = "application/json; charset=utf-8",
                    html = "text/html; charset=utf-8";
  // Cases that are easy to misread: "/" redirects a POST too, because it is answered before the
  // method is looked at. The prefix without its last slash is one character short and fails the
  // size check. HEAD passes the gates but route handles only GET and POST, so it ends in 404. A
  // Host without a port fails because it must end in ":" and the listener's port, while the name
  // before it is compared without regard to case, so "LocalHost" passes.
  const std::vector<Case> cases = {
      {"GET", "/", {}, 302, "", ""},
      {"POST", "/", {}, 302, "", ""},
      {"GET", "/ui/" + handler->token(), {}, 404, "404 page not found\n", text},
      {"GET", "/ui/00000000000000000000000000000000/", {}, 404, "404 page not found\n", text},
      {"GET", "/ui/", {}, 404, "404 page not found\n", text},
      {"GET", "/elsewhere", {}, 404, "404 page not found\n", text},
      {"GET", pre, {}, 200, "<!doctype html>", html},
      {"GET", pre + "index.html", {}, 200, "<!doctype html>", html},
      {"HEAD", pre, {}, 404, "", ""},
      {"GET", pre + "api/login", {}, 404, "404 page not found\n", text},
      {"GET", pre + "API/status", {}, 404, "404 page not found\n", text},
      {"PUT", pre + "api/status", {}, 404, "404 page not found\n", text},
      {"DELETE", pre + "api/logout", {}, 404, "404 page not found\n", text},
      {"OPTIONS", pre + "api/status", {}, 404, "404 page not found\n", text},
      {"POST", pre + "api/nothing", {}, 404, "404 page not found\n", text},
      {"GET", pre + "api/status", {}, 200, "{\"product\":\"Tessaly\"", json},
      {"GET", pre + "api/snapshot", {}, 200, "{\"phase\":\"setup\"", json},
      {"POST", pre + "api/logout", {}, 200, "{\"ok\":true}\n", json},
      {"POST", pre + "api/connect", {}, 200, "{\"phase\":\"setup\"", json},
      {"POST", pre + "api/disconnect", {}, 200, "{\"phase\":\"setup\"", json},
      {"POST", pre + "api/hide", {}, 200, "{\"phase\":\"setup\"", json},
      {"POST", pre + "api/personal", {}, 200, "{\"product\":\"Tessaly\"", json},
      {"POST", pre + "api/invite", {}, 502, "{\"error\":\"请先登录\"}\n", json},
      {"POST", pre + "api/features", {{"Sec-Fetch-Site", "cross-site"}}, 403, "forbidden\n", text},
      // Another name pointed at this address: refused before anything else, the redirect too.
      {"GET", "/", {{"Host", "attacker.example:" + host.substr(host.find(':') + 1)}}, 403, "forbidden\n", text},
      {"GET", pre, {{"Host", "attacker.example"}}, 403, "forbidden\n", text},
      {"GET", pre + "api/status", {{"Host", "127.0.0.1"}}, 403, "forbidden\n", text},
      {"GET", pre + "api/status", {{"Host", "127.0.0.1:1"}}, 403, "forbidden\n", text},
      {"GET", pre + "api/status", {{"Host", "127.0.0.2:" + host.substr(host.find(':') + 1)}}, 403, "forbidden\n", text},
      {"GET", pre + "api/status", {{"Host", "LocalHost:" + host.substr(host.find(':') + 1)}}, 200, "{", json},
      {"GET", pre + "api/status", {{"Host", "localhost:" + host.substr(host.find(':') + 1)}}, 200, "{", json},
  };
  for (const auto& c : cases) {
    const std::string what = c.method + " " + c.path;
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = c.headers;
    // The methods left here, POST, PUT and DELETE, are sent with an empty object as their body.
    if (c.method != "GET" && c.method != "HEAD" && c.method != "OPTIONS") req.body = "{}";
    auto r = client->send(req);
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, c.status) << what;
    EXPECT_TRUE(r->body.starts_with(c.bodyStart)) << what << ": " << r->body.substr(0, 80);
    if (!c.type.empty()) {
      EXPECT_EQ(r->get_header_value("Content-Type"), c.type) << what;
    }
    if (c.status == 302) {
      // The redirect's target contains the token, which is why the Host check has to come before
      // the redirect: a page under a foreign name could otherwise read it.
      EXPECT_EQ(r->get_header_value("Location"), pre) << what;
    }
    expectSecurityHeaders(r, what);
  }
}

TEST_F(PanelTest, ServerOwnRefusalsCarryTheSecurityHeaders) {
  // A request line the server refuses before any handler runs.
  httplib::Request req;
  req.method = "TRACE";
  req.path = handler->prefix();
  auto r = client->send(req);
  ASSERT_TRUE(r);
  // Which error code it is remains the server's choice, so only the range is checked. The headers
  // can be present without the handler having run because they are server defaults.
  EXPECT_GE(r->status, 400);
  expectSecurityHeaders(r, "TRACE");
}

// Uses api/logout because it answers 200 even when nobody is signed in, so the status shows the
// verdict of sameSite and nothing else.
TEST_F(PanelTest, SameSiteRule) {
  struct Case {
    const char* site;  // nullptr: no header
    int status;
  };
  // An empty value counts as a missing header. "same-site" is refused because browsers ignore the
  // port when they compare sites, so a page served from another port of this machine would carry
  // it. The comparison is exact: neither other capitals nor a list that contains an accepted value
  // passes.
  for (const Case c : {Case{nullptr, 200}, Case{"", 200}, Case{"same-origin", 200}, Case{"none", 200},
                       Case{"same-site", 403}, Case{"cross-site", 403}, Case{"Same-Origin", 403},
                       Case{"same-origin, cross-site", 403}}) {
    httplib::Headers h;
    if (c.site) h.emplace("Sec-Fetch-Site", c.site);
    auto r = post("api/logout", "{}", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << (c.site ? c.site : "(none)");
    if (c.status == 403) {
      EXPECT_EQ(r->body, "forbidden\n");
    }
  }
  // Browsers that leave out Sec-Fetch-Site still say where the request comes from in Origin.
  struct OriginCase {
    std::string origin;
    int status;
  };
  const std::string port = std::to_string(portNumber);
  // The whole origin is compared, scheme and port included. With port 4100, an origin on port
  // 41000 begins with an accepted one and must still be refused. "null" is what browsers send for
  // a page without a usable origin.
  for (const OriginCase& c : {OriginCase{"http://127.0.0.1:" + port, 200}, OriginCase{"http://localhost:" + port, 200},
                              OriginCase{"http://evil.example", 403}, OriginCase{"http://127.0.0.1:1", 403},
                              OriginCase{"http://127.0.0.1:" + port + "0", 403},
                              OriginCase{"https://127.0.0.1:" + port, 403}, OriginCase{"null", 403}}) {
    auto r = post("api/logout", "{}", {{"Origin", c.origin}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.origin;
    // The same with a same-origin Sec-Fetch-Site: the Origin still has to agree.
    auto both = post("api/logout", "{}", {{"Origin", c.origin}, {"Sec-Fetch-Site", "same-origin"}});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->status, c.status) << c.origin;
  }
  // One of the two origins agrees, yet the request is refused: sameSite wants exactly one Origin,
  // since reading a single value would leave the other unnoticed.
  auto twice = post("api/logout", "{}", {{"Origin", "http://127.0.0.1:" + port}, {"Origin", "http://evil.example"}});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 403);
  // Reading is allowed from anywhere: the answer holds nothing a foreign page can use without the token.
  auto r = get("api/status", {{"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(PanelTest, SignInRightAndWrongPassword) {
  auto wrong = post("api/login", R"({"username":"lin","password":"nope","name":"studio","invite_code":""})");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 502);
  const std::string worded = body(wrong)["error"].get<std::string>();
  EXPECT_FALSE(worded.empty());
  // The answer and the snapshot must word the failure alike, as the page can show either.
  EXPECT_EQ(worded, app->Snapshot().Error);
  EXPECT_EQ(app->Snapshot().Phase, "setup");

  // Spaces around the user name do not keep the account from being found, and an invite code of
  // spaces does not stop the sign-in.
  auto right = post("api/login", R"({"username":" lin ","password":"pw-lin","name":" studio ","invite_code":" "})");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 200);
  EXPECT_EQ(right->body, "{\"ok\":true}\n");
  const auto s = app->Snapshot();
  EXPECT_EQ(s.Phase, "connected");
  EXPECT_EQ(s.Username, "lin");
  EXPECT_EQ(s.ControlURL, cp.url());  // the panel's sign-in goes where the program points it
}

// Covers where readBody cuts a small body and what decodeObject refuses. Both lead to the same
// 400, so the client cannot tell an oversized body from a malformed one.
TEST_F(PanelTest, SmallBodiesAreReadToTheirLimit) {
  // A body of exactly 65,536 bytes is read whole; one byte more cuts the JSON and is refused.
  std::string exact = R"({"username":"lin","password":"pw-lin","name":"studio"})";
  // JSON allows white space after the document, so padding brings the body to the limit without
  // changing its meaning.
  exact += std::string(kSmallBodyLimit - exact.size(), ' ');
  ASSERT_EQ(exact.size(), kSmallBodyLimit);
  auto ok = post("api/login", exact);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;

  // The value alone is as long as the limit, so the cut falls inside the string and leaves JSON
  // that cannot be parsed. The rest is read and dropped, which keeps the connection usable for the
  // next request.
  std::string over = R"({"username":")" + std::string(kSmallBodyLimit, 'a') + R"("})";
  for (const std::string route : {"api/login", "api/features"}) {
    auto r = post(route, over);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << route;
    EXPECT_EQ(r->body, "{\"error\":\"请求无法识别\"}\n") << route;
  }
  // Each fails at a different point: no JSON at all, JSON that is not an object, a string where a
  // list is wanted, a string where a bool is wanted, and an empty body. The wrong types make the
  // field reader throw, which decodeObject turns into false. An empty body is no JSON, unlike a
  // literal null, which would be read as an empty object.
  for (const std::string bad : {"not json", "[1]", R"({"advertise":"10.0.0.0/8"})", "{\"magic_dns\":\"yes\"}", ""}) {
    auto r = post("api/features", bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
    EXPECT_EQ(body(r)["error"], "请求无法识别") << bad;
  }
}

TEST_F(PanelTest, JoinAndAcceptReadAMegabyte) {
  // The control address is two spaces, which joinOrAccept trims to nothing and replaces with the
  // panel's own address.
  std::string exact = R"({"username":"lin","password":"pw-lin","name":"studio","control_url":"  "})";
  exact += std::string(kLargeBodyLimit - exact.size(), '\n');
  ASSERT_EQ(exact.size(), kLargeBodyLimit);
  auto r = post("api/join", exact);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body(r)["phase"], "connected");  // an empty address means the panel's own control plane

  // The added brace is byte 1,048,577. It would spoil the JSON if it were parsed, but readBody
  // drops it, so the decoder sees the same text as before.
  auto cut = post("api/join", exact + "}");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 200) << "what lies past the limit is not read";
  std::string over = R"({"invite_code":")" + std::string(kLargeBodyLimit, 'x') + R"("})";
  for (const std::string route : {"api/join", "api/accept-invite"}) {
    // A string cut off at the limit, an object that never closes, and two documents in one body.
    // The last shows that the parser must refuse anything but white space after the first
    // document.
    for (const std::string& bad : {over, std::string("{"), std::string("{} {}")}) {
      auto b = post(route, bad);
      ASSERT_TRUE(b);
      EXPECT_EQ(b->status, 400) << route;
      EXPECT_EQ(b->body, "{\"error\":\"请求格式不对\"}\n") << route;
    }
  }
}

// joinOrAccept discards the result of the App call and sends the snapshot, so a 200 here means
// only that the body was decoded. Whether the action worked is told by the snapshot's "error",
// unlike api/login, which answers 502.
TEST_F(PanelTest, JoinAndAcceptAnswerFailuresInTheSnapshot) {
  auto wrong = post("api/join", R"({"username":"lin","password":"bad","name":"studio"})");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 200);
  EXPECT_FALSE(body(wrong)["error"].get<std::string>().empty());

  auto blank = post("api/accept-invite", R"({"invite_code":"   "})");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->status, 200);
  EXPECT_EQ(body(blank)["error"], "请填写邀请码");
}

// Follows one device through two accounts: lin makes the code, mei signs in on the same App and
// uses it, then goes back. The control plane's own record of the device's network is checked after
// each move.
TEST_F(PanelTest, InviteMadeAndAcceptedByAnotherAccount) {
  ASSERT_TRUE(signInLin());
  auto r = post("api/invite");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const std::string code = body(r)["invite_code"].get<std::string>();
  EXPECT_FALSE(code.empty());
  // Only the code is sent back, not the snapshot it was taken from.
  EXPECT_EQ(body(r).size(), 1u);

  ASSERT_TRUE(post("api/logout"));
  auto login = post("api/login", R"({"username":"mei","password":"pw-mei","name":"laptop"})");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
  auto accept = post("api/accept-invite", R"({"invite_code":")" + code + R"("})");
  ASSERT_TRUE(accept);
  EXPECT_EQ(accept->status, 200);
  // Accepting moves the device into the inviter's network, though mei stays the signed-in account.
  EXPECT_EQ(cp.deviceNetwork(app->State()->DeviceID), cp.personalNetwork("lin"));

  auto back = post("api/personal");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200);
  // The field count identifies the answer as the status document; it has to be changed together
  // with the set of fields in that document.
  EXPECT_EQ(body(back).size(), 31u);
  EXPECT_EQ(cp.deviceNetwork(app->State()->DeviceID), cp.personalNetwork("mei"));
}

TEST_F(PanelTest, FeatureRefusalIsShownAsWorded) {
  // Fields left out keep the handler's defaults, false and empty, so this asks for magic_dns alone
  // and turns the others off.
  auto r = post("api/features", R"({"magic_dns":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(body(r)["error"], "请先登录");

  ASSERT_TRUE(signInLin());
  auto ok = post("api/features", R"({"magic_dns":false,"provide_exit":false,"use_exit":"","advertise":["10.1.0.0/16"]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  // The subnet has to reach the App's state; an ok answer alone would not prove that.
  EXPECT_EQ(app->State()->Advertise, std::vector<std::string>{"10.1.0.0/16"});
}

// One bad entry refuses the whole request: the valid subnet in front of it must not be stored
// either, or the page would show an error for a change that was half made.
TEST_F(PanelTest, FeatureRefusalNamesTheBadSubnet) {
  ASSERT_TRUE(signInLin());
  auto r = post("api/features", R"({"advertise":["192.168.50.0/24","abc"]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(body(r)["error"], "“abc” 不是有效的网段。");
  EXPECT_TRUE(app->State()->Advertise.empty());
}

// Covers consent given, withdrawn and refused. Each step checks the stored list of ids as well as
// the answer, since that list is what a later sign of consent rests on.
TEST_F(PanelTest, RouteConsentAllowsAndRevokes) {
  auto out = post("api/routes/consent", R"({"id":"x","allow":true})");
  ASSERT_TRUE(out);
  // Being signed out counts as a feature error, which this route answers with 400; other failures
  // of the call give 502.
  EXPECT_EQ(out->status, 400);
  EXPECT_EQ(body(out)["error"], "请先登录");

  types::Peer m;
  m.Name = "mallory-box";
  m.PublicKey = "key-m";
  // The peer belongs to mei but sits in lin's network and offers a route, which is the case that
  // needs consent.
  m.Account = "mei";
  m.Routes = {"8.8.8.8/32"};
  // Added before the sign-in, so the device is already in the network when the App joins it.
  const std::string id = cp.addPeer(m, cp.personalNetwork("lin"));
  ASSERT_TRUE(signInLin());

  // The two objects carry a number for a string and a string for a bool. Each leaves out the other
  // field, which is not an error in itself, so the wrong type is what causes the 400.
  for (const std::string bad : {"not json", R"({"id":5})", R"({"allow":"yes"})"}) {
    auto r = post("api/routes/consent", bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
    EXPECT_EQ(body(r)["error"], "请求无法识别") << bad;
  }
  auto r = post("api/routes/consent", R"({"id":")" + id + R"(","allow":true})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto devices = body(r)["devices"];
  // This device's own entry comes first and the peer second, hence index 1 below.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1]["route_consent"], "allowed");
  EXPECT_EQ(app->State()->RouteConsent, std::vector<std::string>{id});

  r = post("api/routes/consent", R"({"id":")" + id + R"(","allow":false})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(app->State()->RouteConsent.empty());

  // Sent right after the consent was withdrawn, so the empty list below proves that the refused
  // request did not reach the App.
  r = post("api/routes/consent", R"({"id":")" + id + R"(","allow":true})", {{"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_TRUE(app->State()->RouteConsent.empty());
}

TEST_F(PanelTest, OpenRegisterUsesTheOpener) {
  std::vector<std::string> opened;
  bool fails = false;
  PanelOptions options;
  options.accountSiteURL = "https://account.test";
  // Captures `fails` by reference, so the second request can fail through the same handler without
  // another start.
  options.opener = [&](const std::string& address) -> Status {
    opened.push_back(address);
    if (fails) return err("no browser");
    return {};
  };
  start({}, options);
  auto r = post("api/open-register");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true,\"opened\":true}\n");
  // The handler adds "#register" to the configured site; the error text further down names the
  // site without it, for the user to type.
  EXPECT_EQ(opened, std::vector<std::string>{"https://account.test#register"});
  fails = true;
  auto f = post("api/open-register");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 502);
  EXPECT_EQ(body(f)["error"], "没能打开浏览器。请手动打开 https://account.test ，再点页面上的「注册」。");
}

TEST_F(PanelTest, HideAndQuitHooks) {
  std::atomic<int> hides{0};
  std::atomic<bool> answered{false};
  // -1 means the hook has not finished, 0 that it gave up waiting for the answer, 1 that it saw
  // the answer arrive.
  std::atomic<int> quitSawAnswer{-1};
  Hooks hooks;
  hooks.Hide = [&] { hides++; };
  // The hook holds on until the client has the answer; a hook run before the answer was written
  // would keep the answer back and find nothing at its limit.
  hooks.Quit = [&] {
    quitSawAnswer = eventually([&] { return answered.load(); }, std::chrono::seconds(10)) ? 1 : 0;
  };
  start(hooks);
  ASSERT_TRUE(post("api/hide"));
  // Needs no waiting: Hide runs within the request, before the answer is sent, whereas Quit gets a
  // task of its own afterwards.
  EXPECT_EQ(hides.load(), 1);
  auto r = post("api/quit");
  ASSERT_TRUE(r);
  // Set only once post has returned, that is, when the client holds the complete answer.
  answered = true;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body(r)["phase"], "setup");
  // The answer leaves before the hook starts.
  ASSERT_TRUE(eventually([&] { return quitSawAnswer.load() != -1; }));
  EXPECT_EQ(quitSawAnswer.load(), 1);
  // Without hooks both routes still answer.
  start();
  auto q = post("api/quit");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status, 200);
}

// Plays both the file service and the source that creates it, and records what the handler passes
// on. Its members are atomic because server tasks write them while the test's thread reads them.
class RecordingFileDrop final : public FileDrop, public FileDropSource {
 public:
  void HandleSend(const httplib::Request&, httplib::Response& res, const httplib::ContentReader& body) override {
    std::size_t n = 0;
    // The body arrives in pieces, so their lengths are added up; returning true asks for the next
    // piece.
    body([&](const char*, std::size_t len) {
      n += len;
      return true;
    });
    sendBytes = n;
    res.set_content("{\"id\":\"t1\"}\n", "application/json; charset=utf-8");
  }
  void HandleRespond(const httplib::Request&, httplib::Response& res, const httplib::ContentReader&) override {
    res.status = 400;
    res.set_content("{\"error\":\"没有等待确认的文件\"}\n", "application/json; charset=utf-8");
  }
  void HandleCancel(const httplib::Request&, httplib::Response& res, const httplib::ContentReader&) override {
    res.set_content("{\"ok\":true}\n", "application/json; charset=utf-8");
  }
  void SetAuto(bool on) override { autoOn = on; }
  bool Auto() const override { return autoOn; }
  nlohmann::ordered_json Items() const override { return nlohmann::ordered_json::array(); }
  // Asking for the service counts as creating it. Existing returns null until this has been called
  // once, which lets a test see whether a request brought the service into being.
  std::shared_ptr<FileDrop> Files() override {
    made = true;
    // An aliasing pointer with an empty owner: it is not null, but it keeps nothing alive and
    // deletes nothing. The object must therefore outlive the pointers it hands out, which the test
    // ensures by holding its own shared_ptr.
    return std::shared_ptr<FileDrop>(std::shared_ptr<void>(), this);
  }
  std::shared_ptr<FileDrop> Existing() const override {
    return made ? std::shared_ptr<FileDrop>(std::shared_ptr<void>(), const_cast<RecordingFileDrop*>(this)) : nullptr;
  }
  std::atomic<bool> autoOn{true};
  std::atomic<bool> made{false};
  std::atomic<std::size_t> sendBytes{0};
};

// The status answer is the document made afresh, and a change of the controller's records or of
// the counters shows in the very next answer.
TEST_F(PanelTest, StatusAnswerIsAFreshBuildAndNeverStale) {
  // Atomic because the counters function runs on the server's tasks while the test changes the
  // value.
  std::atomic<std::uint64_t> rx{5};
  PanelOptions options;
  options.counters = [&] { return TrafficCounters{rx.load(), 7}; };
  start({}, options);
  addLinPeer("desk");
  ASSERT_TRUE(signInLin());
  // Must name the same control address and counters as the panel, or the two texts would differ
  // for reasons that have nothing to do with staleness.
  StatusSources fresh{cp.url(), options.counters, {}, nullptr};
  auto expectFresh = [&](const char* after) {
    auto r = get("api/status");
    ASSERT_TRUE(r) << after;
    EXPECT_EQ(r->status, 200) << after;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8") << after;
    EXPECT_EQ(r->body, PanelStatusText(*app, fresh) + "\n") << after;
  };
  expectFresh("sign-in");
  // The same request again with nothing changed, the case in which a kept text may be sent once
  // more.
  expectFresh("nothing");
  rx = 123456789;
  expectFresh("counters");
  AppTestPeer::fail(*app, "出错了");
  expectFresh("an action error");
  EXPECT_EQ(body(get("api/status"))["message"], "出错了");
  // Only the clock moves here; no record changes. The kept text must still be given up, because
  // whether a peer counts as online depends on the time since it was last seen.
  clock.advance(std::chrono::minutes(5));
  expectFresh("the peer went offline");
  EXPECT_EQ(body(get("api/status"))["online"], 1);
}

TEST_F(PanelTest, FileDropRoutesReachTheService) {
  auto drop = std::make_shared<RecordingFileDrop>();
  PanelOptions options;
  options.files = drop;
  start({}, options);
  auto status = get("api/status");
  EXPECT_TRUE(body(status)["transfers"].is_null());  // not made yet
  // The fake starts with autoOn true, so false shows that the service is not consulted before it
  // has been made.
  EXPECT_EQ(body(status)["auto_receive"], false);

  auto on = post("api/transfer/auto", R"({"enabled":true})");
  ASSERT_TRUE(on);
  EXPECT_EQ(on->body, "{\"ok\":true}\n");
  EXPECT_TRUE(drop->autoOn);
  // A body that is not JSON switches automatic receiving off.
  auto off = post("api/transfer/auto", "enabled");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 200);
  EXPECT_EQ(off->body, "{\"ok\":true}\n");
  EXPECT_FALSE(drop->autoOn);
  // The calls to api/transfer/auto asked the source for the service, so the transfers are now a
  // list, if an empty one.
  EXPECT_TRUE(body(get("api/status"))["transfers"].is_array());

  // About three times the small body limit of 65,536 bytes. The full count below shows that the
  // handler gives this route the reader itself and does not cut the body first.
  auto send = client->Post(url("api/send"), std::string(200000, 'f'), "application/octet-stream");
  ASSERT_TRUE(send);
  EXPECT_EQ(send->body, "{\"id\":\"t1\"}\n");
  EXPECT_EQ(drop->sendBytes.load(), 200000u);
  EXPECT_EQ(post("api/transfer/respond", "{}")->status, 400);
  EXPECT_EQ(post("api/transfer/cancel", "{}")->body, "{\"ok\":true}\n");
  // The file routes are looked up under POST only.
  EXPECT_EQ(get("api/send")->status, 404);
}

// Without a service the handler still reads and drops the body of these three routes before it
// answers, so the same connection can carry the next request.
TEST_F(PanelTest, FileDropRoutesWithoutTheService) {
  for (const std::string route : {"api/send", "api/transfer/respond", "api/transfer/cancel"}) {
    auto r = post(route, "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << route;
    EXPECT_EQ(body(r)["error"], "文件快传暂不可用") << route;
  }
  auto a = post("api/transfer/auto", R"({"enabled":true})");
  ASSERT_TRUE(a);
  // The switch is answered with ok although there is no service to take it; the status document
  // goes on reporting false.
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(body(get("api/status"))["auto_receive"], false);
}

TEST_F(PanelTest, EventStreamFirstEventThenOnePerChange) {
  EventReader reader(std::stoi(host.substr(host.find(':') + 1)), url("api/events"));
  ASSERT_TRUE(reader.waitFor(1));
  EXPECT_EQ(reader.errorOf(0), "");
  AppTestPeer::fail(*app, "first");
  ASSERT_TRUE(reader.waitFor(2));
  EXPECT_EQ(reader.errorOf(1), "first");
  AppTestPeer::fail(*app, "second");
  ASSERT_TRUE(reader.waitFor(3));
  EXPECT_EQ(reader.errorOf(2), "second");
  // A line break inside the JSON would end the "data:" line early and cut the event in two, so the
  // snapshot has to stay on one line.
  for (const auto& e : reader.events()) EXPECT_EQ(e.find('\n'), std::string::npos);
  // One opening snapshot and two changes: nothing was sent twice.
  EXPECT_EQ(reader.count(), 3u);
}

TEST_F(PanelTest, SlowEventReaderGetsTheNewest) {
  EventReader reader(std::stoi(host.substr(host.find(':') + 1)), url("api/events"));
  ASSERT_TRUE(reader.waitFor(1));
  // While the reader holds back, changes outrun delivery and the subscription has to decide what
  // to keep.
  reader.hold(true);
  for (int i = 0; i < 200; ++i) AppTestPeer::fail(*app, "change " + std::to_string(i));
  AppTestPeer::fail(*app, "newest");
  reader.hold(false);
  // Waits for the content of the last event, not for a number of events, since how many get
  // through depends on timing.
  ASSERT_TRUE(eventually([&] { return reader.errorOf(reader.count() - 1) == "newest"; }));
  // The opening snapshot, 200 changes and "newest" make 202, so a lower count proves that some
  // changes were skipped.
  EXPECT_LT(reader.count(), 202u) << "a backlog of every change was delivered";
}

TEST(NewToken, NeverReachesTheLog) {
  auto t = NewToken();
  ASSERT_TRUE(t.has_value());
  logLine("open browser: xdg-open: cannot open http://127.0.0.1:1/ui/" + *t + "/");
  const std::string last = recentLogLines().back();
  // Shows that the line itself was logged; without this, the missing token below would prove
  // nothing.
  EXPECT_NE(last.find("open browser"), std::string::npos);
  EXPECT_EQ(last.find(*t), std::string::npos) << last;
}

TEST(NewToken, ThirtyTwoHexDigitsEachTimeDifferent) {
  // A set keeps equal tokens once, so a final size of 20 means that no two of them were the same.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto t = NewToken();
    ASSERT_TRUE(t.has_value());
    // By hand: GoogleTest's regular expressions on Windows know no classes or counts.
    EXPECT_EQ(t->size(), 32u) << *t;
    // Upper-case digits would fail here as well: the panel's path is compared byte for byte, so
    // the token has one spelling.
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos) << *t;
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace korvane::ui
