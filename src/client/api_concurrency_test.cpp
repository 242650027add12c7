/*
 * Starts a loopback server that echoes the device name on registration and refuses each invite,
 * then lets four threads make eight rounds of both calls through one API. A mixed-up answer or
 * error text raises a shared counter, which must end at 0.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "client/api.h"
#include "client/test_server.h"

namespace korvane::client {
namespace {

// One API shared by several tasks, as the heartbeat and a user action may do at once.
TEST(ApiConcurrency, OneApiManyCallers) {
  testing::LoopbackServer srv;
  srv.server().Post("/api/v1/devices/register", [](const httplib::Request& q, httplib::Response& r) {
    auto req = types::decodeRegisterRequest(q.body);
    types::RegisterResponse out;
    out.Device.Name = req ? req->Name : "";
    r.set_content(types::encodeRegisterResponse(out), "application/json");
  });
  srv.server().Post("/api/v1/networks/invite", [](const httplib::Request&, httplib::Response& r) {
    r.status = 401;
    r.set_content(R"({"error":"invalid token"})", "application/json");
  });
  srv.start();

  const API api = NewAPI(srv.url());
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        types::RegisterRequest req;
        // The name is unique per thread and round, such as "dev-2-5", so an answer delivered to
        // the wrong caller shows up.
        req.Name = "dev-" + std::to_string(t) + "-" + std::to_string(i);
        auto res = api.Register(req);
        if (!res || res->Device.Name != req.Name) ++failures;
        auto inv = api.CreateInvite("t");
        if (inv || inv.error().message() != "invalid token") ++failures;
      }
    });
  }
  // The threads use api and failures by reference, so they must end before the count is read.
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace korvane::client
