// The panel served for real on loopback, in front of an App that talks to the in-process
// control plane through a recording tunnel: requests go over HTTP exactly as a browser's would.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/testing/flow_fixture.h"
#include "ui/handler.h"
#include "ui/server.h"

namespace korvane::ui::testing {

class PanelTest : public app::testing::FlowTest {
 protected:
  PanelTest() { start(); }
  ~PanelTest() override { server.reset(); }

  void start(Hooks hooks = {}, PanelOptions options = {}) {
    server = std::make_unique<PanelServer>(serverLimits);
    auto port = server->listen();
    ASSERT_TRUE(port.has_value());
    if (options.controlURL.empty()) options.controlURL = cp.url();
    handler = std::make_shared<Handler>(app, "0123456789abcdef0123456789abcdef", std::move(hooks), *port,
                                        std::move(options));
    server->serve(handler);
    client = std::make_unique<httplib::Client>("127.0.0.1", *port);
    client->set_read_timeout(std::chrono::seconds(30));
    host = "127.0.0.1:" + std::to_string(*port);
    portNumber = *port;
  }

  std::string url(const std::string& rest) const { return handler->prefix() + rest; }

  httplib::Result get(const std::string& rest, httplib::Headers headers = {}) {
    return client->Get(url(rest), headers);
  }
  httplib::Result post(const std::string& rest, const std::string& body = "{}", httplib::Headers headers = {}) {
    return client->Post(url(rest), headers, body, "application/json");
  }

  // Waits for a condition with a generous limit.
  static bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
  }

  PanelServerLimits serverLimits;  // for the next start()
  std::unique_ptr<PanelServer> server;
  std::shared_ptr<Handler> handler;
  std::unique_ptr<httplib::Client> client;
  std::string host;
  int portNumber = 0;
};

}  // namespace korvane::ui::testing
