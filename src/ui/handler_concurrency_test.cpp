// Many event-stream clients at once, and the server going away under them: every subscription
// ends exactly once and nothing is left behind.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/testing/app_test_peer.h"
#include "ui/handler.h"
#include "ui/testing/event_reader.h"
#include "ui/testing/panel_fixture.h"

namespace korvane::ui {
namespace {

using app::AppTestPeer;
using testing::EventReader;
using testing::PanelTest;

TEST_F(PanelTest, FiftyEventStreamsComeAndGo) {
  const int port = std::stoi(host.substr(host.find(':') + 1));
  std::vector<std::unique_ptr<EventReader>> readers;
  for (int i = 0; i < 50; ++i) readers.push_back(std::make_unique<EventReader>(port, url("api/events")));
  for (auto& r : readers) ASSERT_TRUE(r->waitFor(1));
  EXPECT_EQ(handler->activeStreams(), 50);
  EXPECT_EQ(AppTestPeer::subscribers(*app), 50u);

  AppTestPeer::fail(*app, "for everyone");
  for (auto& r : readers) {
    ASSERT_TRUE(r->waitFor(2));
    EXPECT_EQ(r->errorOf(1), "for everyone");
  }
  // Other requests are still served while fifty streams hold their tasks.
  auto status = get("api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);

  for (auto& r : readers) r->leave();
  ASSERT_TRUE(eventually([&] { return handler->activeStreams() == 0; }));
  EXPECT_EQ(AppTestPeer::subscribers(*app), 0u);
  readers.clear();
}

TEST_F(PanelTest, ShutdownEndsConnectedStreams) {
  const int port = std::stoi(host.substr(host.find(':') + 1));
  std::vector<std::unique_ptr<EventReader>> readers;
  for (int i = 0; i < 5; ++i) readers.push_back(std::make_unique<EventReader>(port, url("api/events")));
  for (auto& r : readers) ASSERT_TRUE(r->waitFor(1));
  ASSERT_EQ(handler->activeStreams(), 5);
  EXPECT_TRUE(server->shutdown(std::chrono::seconds(10)));
  EXPECT_EQ(handler->activeStreams(), 0);
  EXPECT_EQ(AppTestPeer::subscribers(*app), 0u);
  for (auto& r : readers) ASSERT_TRUE(eventually([&] { return r->ended(); }));
}

}  // namespace
}  // namespace korvane::ui
