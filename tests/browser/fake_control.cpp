// A control plane for the panel's browser tests, served over HTTP on loopback: the in-process
// fake of the controller's tests, with a small admin API on a second port through which a test
// adds accounts and other computers, makes the control plane answer badly or slowly, and counts
// the sign-ins that reached it. Prints one JSON line with both addresses, then serves until its
// standard input closes.
#include <httplib.h>

#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "app/testing/fake_control_plane.h"
#include "base/json.h"
#include "base/time.h"

using namespace korvane;

int main() {
  app::testing::FakeControlPlane cp;
  httplib::Server admin;
  auto body = [](const httplib::Request& req) {
    auto j = json::parse(req.body);
    return j ? *j : json::Json::object();
  };
  admin.Post("/account", [&](const httplib::Request& req, httplib::Response& res) {
    auto j = body(req);
    cp.addAccount(j.value("username", ""), j.value("password", ""), j.value("display_name", ""));
    res.set_content("{}", "application/json");
  });
  // Another computer in the personal network of "owner"; "online" puts its last-seen time now,
  // otherwise an hour ago.
  admin.Post("/peer", [&](const httplib::Request& req, httplib::Response& res) {
    auto j = body(req);
    types::Peer p;
    p.Name = j.value("name", "");
    p.PublicKey = "key-" + p.Name + "-" + std::to_string(std::rand());
    p.Account = j.value("owner", "");
    p.Endpoints = {"192.0.2.7:51820"};
    p.ExitNode = j.value("exit_node", false);
    p.LastSeenAt = systemNow() - (j.value("online", true) ? std::chrono::seconds(0) : std::chrono::hours(1));
    const std::string id = cp.addPeer(p, cp.personalNetwork(p.Account));
    res.set_content("{\"id\":\"" + id + "\"}", "application/json");
  });
  // How the control plane answers from now on: "normal", "garbage" (200 with a body that is not
  // JSON), "bad_gateway" (a 502 page) or "refuse" (400 with "text" as its error).
  admin.Post("/mode", [&](const httplib::Request& req, httplib::Response& res) {
    using Mode = app::testing::FakeControlPlane::Mode;
    static const std::map<std::string, Mode> kModes = {
        {"normal", Mode::Normal}, {"garbage", Mode::Garbage}, {"bad_gateway", Mode::BadGateway}, {"refuse", Mode::ErrorText}};
    auto j = body(req);
    auto it = kModes.find(j.value("mode", ""));
    if (it == kModes.end()) {
      res.status = 400;
      return res.set_content("{\"error\":\"unknown mode\"}", "application/json");
    }
    cp.setMode(it->second, j.value("text", ""));
    res.set_content("{}", "application/json");
  });
  // Every registration waits "ms" milliseconds before it is answered (0: none).
  admin.Post("/slow", [&](const httplib::Request& req, httplib::Response& res) {
    const int ms = body(req).value("ms", 0);
    if (ms > 0) {
      cp.setRegisterHook([ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
    } else {
      cp.setRegisterHook({});
    }
    res.set_content("{}", "application/json");
  });
  // How many sign-ins (registrations that carry a password) arrived for the device "name".
  admin.Post("/sign-ins", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string name = body(req).value("name", "");
    int n = 0;
    for (const auto& r : cp.requests()) n += r.Name == name && !r.Password.empty();
    res.set_content("{\"count\":" + std::to_string(n) + "}", "application/json");
  });
  const int port = admin.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { admin.listen_after_bind(); });
  std::cout << "{\"control\":\"" << cp.url() << "\",\"admin\":\"http://127.0.0.1:" << port << "\"}" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  admin.stop();
  serve.join();
  return 0;
}
