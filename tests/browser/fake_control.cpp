// A control plane for the panel's browser tests, served over HTTP on loopback: the in-process
// fake of the controller's tests, with a small admin API on a second port through which a test
// adds accounts and other computers. Prints one JSON line with both addresses, then serves
// until its standard input closes.
#include <httplib.h>

#include <iostream>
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
