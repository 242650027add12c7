/*
 * Exercises the API against real HTTP servers on the loopback interface. Most tests set a reply on
 * CannedControlPlane, make a call and then check the result or the recorded request. The tests for
 * broken-off bodies run their own server, because they need a body that stops early, and the
 * SyncRequest test compares encoded JSON without any network.
 */
#include "client/api.h"

#include <gtest/gtest.h>

#include <mutex>

#include "client/test_server.h"

namespace korvane::client {
namespace {

// The most values one answer may hold; kept here so the test needs no JSON header.
std::size_t json_limit() { return std::size_t{1} << 18; }

using testing::LoopbackServer;

// A control plane that answers every POST with a fixed status and body and records what it got.
class CannedControlPlane {
 public:
  CannedControlPlane() {
    srv_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on a server thread while the test thread sets replies and reads records,
      // so both sides take mu_.
      std::lock_guard lock(mu_);
      path_ = req.path;
      body_ = req.body;
      headers_ = req.headers;
      res.status = status_;
      res.body = reply_;
      res.set_header("Content-Type", "application/json");
    });
    srv_.start();
  }
  // Stays in force for later requests until the next call, and must be set before the request it
  // is meant for.
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    reply_ = std::move(body);
  }
  // The accessors return copies made under the lock, so a later request can't change what a test
  // is looking at. Each shows only the latest request.
  std::string path() {
    std::lock_guard lock(mu_);
    return path_;
  }
  std::string body() {
    std::lock_guard lock(mu_);
    return body_;
  }
  httplib::Headers headers() {
    std::lock_guard lock(mu_);
    return headers_;
  }
  std::string url() const { return srv_.url(); }

 private:
  LoopbackServer srv_;
  std::mutex mu_;
  // guarded by mu_
  int status_ = 200;
  std::string reply_;
  std::string path_, body_;
  httplib::Headers headers_;
};

constexpr const char* kAnswer =
    R"({"device":{"id":"d1","name":"pc","public_key":"K","virtual_ip":"100.64.0.2"},"peers":[],"relay":"r","cidr":"100.64.0.0/10"})";

// Runs each reply through Register, which covers both the status handling in postJSON and the
// decoding after it. The pairs around 299 and 300 fix the border between success and failure, and
// the 200 rows with bad bodies show that a good status alone is not enough.
TEST(Api, StatusAndBodyHandling) {
  CannedControlPlane cp;
  const API api = NewAPI(cp.url());
  struct Case {
    int status;
    std::string body;
    std::string wantError;  // empty: success expected
    bool exact = true;      // false: wantError is a part of the message
  } cases[] = {
      {200, kAnswer, ""},
      {299, kAnswer, ""},
      // The reason phrase is the server's own wording; only the code and the body are fixed.
      {300, kAnswer, std::string(": ") + kAnswer, false},
      {200, "", "unexpected end of JSON input"},
      {200, "<html>hello</html>", "invalid JSON", false},
      {200, R"({"device":"d1"})", "device", false},
      {400, R"({"error":"already registered"})", "already registered"},
      {401, "{\"error\":\" invalid token\\n\"}", " invalid token\n"},  // as received, untrimmed
      {500, R"({"error":"   "})", R"(500 Internal Server Error: {"error":"   "})"},
      {502, "", "502 Bad Gateway: "},
      {503, "\n  <html>down</html>\u3000\n", "503 Service Unavailable: <html>down</html>"},
      {403, R"({"error":42})", R"(403 Forbidden: {"error":42})"},
      {404, R"(["error"])", R"(404 Not Found: ["error"])"},
  };
  for (const auto& c : cases) {
    cp.answer(c.status, c.body);
    types::RegisterRequest req;
    req.Name = "pc";
    req.PublicKey = "K";
    auto r = api.Register(req);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << c.status << " " << r.error().message();
      EXPECT_EQ(r->Device.VirtualIP, "100.64.0.2");
      // A success has no error to compare, so the checks below are for failures only.
      continue;
    }
    ASSERT_FALSE(r) << c.status << " " << c.body;
    if (c.exact) {
      EXPECT_EQ(r.error().message(), c.wantError) << c.status << " " << c.body;
    } else {
      EXPECT_TRUE(r.error().contains(c.wantError)) << c.status << " -> " << r.error().message();
    }
  }
}

TEST(Api, SendsCompactJsonToThePathUnderTheBaseUrl) {
  CannedControlPlane cp;
  cp.answer(200, kAnswer);

  types::RegisterRequest req;
  req.Name = "pc";
  req.PublicKey = "K";
  req.Token = "session-secret";
  // The path prefix in the base URL must be kept in front of the API path, not replaced by it.
  ASSERT_TRUE(NewAPI(cp.url() + "/cp/v2").Register(req));
  EXPECT_EQ(cp.path(), "/cp/v2/api/v1/devices/register");
  // An exact comparison, so it also fixes the field order and the absence of fields that were not
  // set.
  EXPECT_EQ(cp.body(), R"({"token":"session-secret","name":"pc","public_key":"K"})");
  const auto headers = cp.headers();
  auto ct = headers.find("Content-Type");
  ASSERT_NE(ct, headers.end());
  EXPECT_EQ(ct->second, "application/json");
  EXPECT_EQ(headers.count("Authorization"), 0u);
  EXPECT_EQ(headers.count("Cookie"), 0u);
  // Looks through the values of all headers, so the token would be noticed under an unexpected
  // name too.
  for (const auto& [name, value] : headers) {
    EXPECT_EQ(value.find("session-secret"), std::string::npos) << "token leaked into header " << name;
  }

  // The same request with this flag set must go to the sign-up path.
  req.CreateAccount = true;
  ASSERT_TRUE(NewAPI(cp.url()).Register(req));
  EXPECT_EQ(cp.path(), "/api/v1/accounts/register");
}

TEST(Api, CreateInvite) {
  CannedControlPlane cp;
  cp.answer(200, R"({"invite_code":"JOIN-ME","network":{"id":"n1","name":"Home","role":"owner","personal":true}})");
  const API api = NewAPI(cp.url());
  // The quote in the token checks that the body is built by a JSON writer; pasted in raw, it would
  // end the string early.
  auto inv = api.CreateInvite("tok\"en");
  ASSERT_TRUE(inv) << inv.error().message();
  EXPECT_EQ(cp.path(), "/api/v1/networks/invite");
  EXPECT_EQ(cp.body(), R"({"token":"tok\"en"})");
  EXPECT_EQ(inv->Code, "JOIN-ME");
  ASSERT_TRUE(inv->Network);
  EXPECT_EQ(inv->Network->ID, "n1");

  // An answer without a network is still a success and leaves Network unset.
  cp.answer(200, R"({"invite_code":"X"})");
  inv = api.CreateInvite("t");
  ASSERT_TRUE(inv);
  EXPECT_FALSE(inv->Network);

  cp.answer(401, R"({"error":"invalid token"})");
  inv = api.CreateInvite("t");
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().message(), "invalid token");
}

TEST(Api, TransportFailureIsReturnedInItsOwnWords) {
  int port = 0;
  {
    // The inner scope stops the server before the call, which leaves a port number that was just
    // in use and on which nothing should be listening.
    LoopbackServer gone;
    gone.start();
    port = gone.port();
  }
  auto r = NewAPI("http://127.0.0.1:" + std::to_string(port)).Register({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().contains("connection refused")) << r.error().message();
}

// Both credentials are saved at first, and only the token may appear. The expected text also shows
// that the private key and the user name stay out of the request.
TEST(SyncRequest, CarriesTokenOrSetupKeyNeverBoth) {
  LocalState s;
  s.DeviceID = "d1";
  s.Name = "pc";
  s.PrivateKey = "secret";
  s.PublicKey = "K";
  s.Endpoints = {"192.168.1.2:51820"};
  s.Token = "tok";
  s.SetupKey = "sk";
  s.Username = "alice";
  s.ProvideExit = true;
  s.Advertise = {"10.0.0.0/24"};

  auto r = SyncRequest(s);
  EXPECT_EQ(types::encodeRegisterRequest(r),
            R"({"token":"tok","name":"pc","public_key":"K","endpoints":["192.168.1.2:51820"],"device_id":"d1",)"
            R"("exit_node_set":true,"exit_node":true,"routes_set":true,"advertised_routes":["10.0.0.0/24"]})");

  // With the token gone the setup key takes its place. "exit_node" and "advertised_routes" drop
  // out as false and empty, while their "_set" flags remain and tell the server that the choices
  // were switched off.
  s.Token.clear();
  s.ProvideExit = false;
  s.Advertise.clear();
  r = SyncRequest(s);
  EXPECT_EQ(types::encodeRegisterRequest(r),
            R"({"setup_key":"sk","name":"pc","public_key":"K","endpoints":["192.168.1.2:51820"],"device_id":"d1",)"
            R"("exit_node_set":true,"routes_set":true})");
  // The copy is the request's own.
  s.Advertise.push_back("10.9.0.0/16");
  EXPECT_TRUE(r.AdvertisedRoutes.empty());
}

// A refusal whose body breaks off is still understood from the part that came.
TEST(API, ACutRefusalKeepsItsWords) {
  LoopbackServer srv;
  srv.server().Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    // Announces 400 bytes but delivers the 25 of the error object; returning false on the next
    // call then breaks the response off.
    res.set_content_provider(400, "application/json", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;
      const std::string part = R"({"error":"invalid token"})";
      return sink.write(part.data(), part.size());
    });
  });
  srv.start();
  auto got = NewAPI(srv.url()).Register(types::RegisterRequest{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid token");
}

// Success cut short is a failure, worded by the transport.
TEST(API, ACutSuccessIsAFailure) {
  LoopbackServer srv;
  srv.server().Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(400, "application/json", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;
      // The part sent is a complete JSON answer, so decoding it would succeed; only the missing
      // rest of the 400 bytes can make the call fail.
      const std::string part = kAnswer;
      return sink.write(part.data(), part.size());
    });
  });
  srv.start();
  auto got = NewAPI(srv.url()).Register(types::RegisterRequest{});
  ASSERT_FALSE(got) << "a partial answer was taken";
  // The text must name the method and the full URL, which shows that the error came from the
  // transport and not from the JSON decoder.
  EXPECT_NE(got.error().message().find("Post \"" + srv.url() + "/api/v1/devices/register\": "), std::string::npos)
      << got.error().message();
}

TEST(API, OversizedAndFloodedAnswersAreRefused) {
  CannedControlPlane cp;
  std::string flood = R"({"peers":[)";
  // The loop adds 262,144 objects and the next line one more, so the array alone exceeds the
  // limit. At about 786 KB the text stays well below kControlMaxBody, so the number of values is
  // what gets it refused.
  for (std::size_t i = 0; i < json_limit(); ++i) flood += "{},";
  flood += "{}]}";
  std::string deep = R"({"peers":[1,)";  // refused at once by the fast reader, so the tree reader runs
  for (std::size_t i = 0; i < json_limit(); ++i) deep += "{},";
  deep += "{}]}";
  // The string alone fills kControlMaxBody, and the JSON around it pushes the body over the limit.
  const std::string huge = R"({"relay":")" + std::string(kControlMaxBody, 'r') + R"("})";
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {flood, "more than"},
      {deep, "more than"},
      {huge, "response body larger than"},
  };
  for (const auto& c : cases) {
    cp.answer(200, c.body);
    auto got = NewAPI(cp.url()).Register(types::RegisterRequest{});
    ASSERT_FALSE(got) << c.want;
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
  }
}

}  // namespace
}  // namespace korvane::client
