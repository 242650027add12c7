// Many event-stream clients at once, and the server going away under them: every subscription
// ends exactly once and nothing is left behind. Status polls from many clients while the
// controller's records change: each answer is one whole document.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/app_test_peer.h"
#include "base/json.h"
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
  // events() raises the count and subscribes before it installs the provider that writes the first
  // event. Once each reader holds one event, both numbers below stand at 50 and need no polling.
  for (auto& r : readers) ASSERT_TRUE(r->waitFor(1));
  EXPECT_EQ(handler->activeStreams(), 50);
  EXPECT_EQ(AppTestPeer::subscribers(*app), 50u);

  AppTestPeer::fail(*app, "for everyone");
  for (auto& r : readers) {
    ASSERT_TRUE(r->waitFor(2));
    // Index 0 is the snapshot sent on opening, so the change arrives as event 1.
    EXPECT_EQ(r->errorOf(1), "for everyone");
  }
  // Other requests are still served while fifty streams hold their tasks.
  auto status = get("api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);

  for (auto& r : readers) r->leave();
  // An idle stream notices a departed client only when its next comment line fails to go out,
  // about a second later, hence the wait. Stream::end cancels the subscription before it lowers
  // the count, so at 0 the subscribers can be checked at once.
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
  // Read without polling: shutdown has to have ended the streams by the time it returns true.
  EXPECT_EQ(handler->activeStreams(), 0);
  EXPECT_EQ(AppTestPeer::subscribers(*app), 0u);
  for (auto& r : readers) ASSERT_TRUE(eventually([&] { return r->ended(); }));
}

TEST_F(PanelTest, StatusPollsWhileTheRecordsChange) {
  ASSERT_TRUE(signInLin());
  std::vector<types::Peer> few, many;
  for (int i = 0; i < 60; ++i) {
    types::Peer p;
    p.ID = "id-" + std::to_string(i);
    p.Name = "peer-" + std::to_string(i);
    p.LastSeenAt = i % 2 ? clock.now() : kZeroTime;
    many.push_back(p);
    if (i < 5) few.push_back(p);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, answers{0};
  std::vector<std::thread> pollers;
  for (int t = 0; t < 4; ++t) {
    pollers.emplace_back([&] {
      httplib::Client c("127.0.0.1", portNumber);
      c.set_read_timeout(std::chrono::seconds(30));
      while (!stop.load()) {
        auto r = c.Get(url("api/status"));
        // Counted before the check, so failed polls also bring the changing loop below to its end.
        answers.fetch_add(1);
        if (!r || r->status != 200) {
          bad.fetch_add(1);
          continue;
        }
        auto doc = json::parse(r->body);
        // One document at one moment: this device's entry and one per peer row.
        if (!doc || (*doc)["devices"].size() != (*doc)["peers"].size() + 1 ||
            (*doc)["total"] != (*doc)["devices"].size()) {
          bad.fetch_add(1);
        }
      }
    });
  }
  // Makes at least 200 changes and goes on until 100 polls have returned. Even rounds set 60 peers
  // and odd rounds 5, so a document mixing two rounds would show sizes that disagree.
  for (int i = 0; i < 200 || answers.load() < 100; ++i) {
    AppTestPeer::setPeers(*app, i % 2 ? few : many);
    if (i % 3 == 0) AppTestPeer::fail(*app, "change " + std::to_string(i));
    if (i % 7 == 0) clock.advance(std::chrono::seconds(30));
    std::this_thread::yield();
  }
  stop = true;
  for (auto& t : pollers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // With the records at rest, the kept text must equal one built from scratch. The sources have to
  // match the panel's own, since the control address is part of the document.
  StatusSources fresh;
  fresh.controlURL = cp.url();
  auto last = get("api/status");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, PanelStatusText(*app, fresh) + "\n");
}

}  // namespace
}  // namespace korvane::ui
