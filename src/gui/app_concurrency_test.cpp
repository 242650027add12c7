// Snapshot delivery and the App's locks under many threads (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gui/app.h"
#include "gui/testing/app_test_peer.h"
#include "gui/testing/fake_tunnel.h"
#include "platform/test_temp_dir.h"

namespace korvane::gui {
namespace {

using platform::testing::TempDir;
using testing::FakeTunnel;

std::shared_ptr<App> newApp(const TempDir& dir) {
  return App::New(dir.str(), std::make_shared<FakeTunnel>(), nullptr, nullptr, Duration::zero(), Duration::zero(),
                  false);
}

// Four threads publish 500 failures each while one subscriber leaves its queue unread. The failure
// text comes back in the snapshot's Error field, which is how these tests tell snapshots apart.
TEST(SnapshotDelivery, PublishNeverWaitsForASubscriberThatNeverReads) {
  TempDir dir;
  auto app = newApp(dir);
  auto idle = app->Subscribe();  // never read until the end
  std::vector<std::jthread> publishers;
  for (int t = 0; t < 4; ++t) {
    publishers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) AppTestPeer::fail(*app, "t" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  publishers.clear();  // joins; would hang if publishing waited for the idle reader
  // Sent after the publishers have joined, so it is certainly the newest, and the one snapshot
  // left waiting must carry it.
  AppTestPeer::fail(*app, "last");
  auto got = idle.queue->tryNext();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Error, "last");
  EXPECT_FALSE(idle.queue->tryNext().has_value());  // exactly one was waiting
}

TEST(SnapshotDelivery, AReaderAlwaysEndsWithTheNewestSnapshot) {
  TempDir dir;
  auto app = newApp(dir);
  auto sub = app->Subscribe();
  std::atomic<int> received = 0;
  std::string lastSeen;
  std::jthread reader([&](std::stop_token stop) {
    while (auto s = sub.queue->next(stop)) {
      ++received;
      lastSeen = s->Error;
      if (lastSeen == "final") return;
    }
  });
  std::vector<std::jthread> publishers;
  for (int t = 0; t < 3; ++t) {
    publishers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) AppTestPeer::fail(*app, "p" + std::to_string(t));
    });
  }
  // Calls Snapshot() alongside the publishers, so reads of the state compete with its changes.
  std::jthread snapshotReaders([&] {
    for (int i = 0; i < 300; ++i) (void)app->Snapshot();
  });
  publishers.clear();
  snapshotReaders.join();
  AppTestPeer::fail(*app, "final");
  // The join also makes it safe to read lastSeen, a plain string written by the reader thread.
  reader.join();  // returns only once "final" arrived: a stale snapshot never overtakes it
  EXPECT_EQ(lastSeen, "final");
  // Snapshots may replace one another before they are read, so the exact count depends on timing;
  // only one is certain.
  EXPECT_GE(received.load(), 1);
}

TEST(SnapshotDelivery, CancelStopsDeliveryWhilePublishing) {
  TempDir dir;
  auto app = newApp(dir);
  std::atomic<bool> stop = false;
  std::jthread publisher([&] {
    while (!stop) AppTestPeer::publish(*app);
  });
  std::vector<Subscription> subs;
  // Subscribing happens while the publisher is already running, so the subscriber list grows under
  // load too.
  for (int i = 0; i < 50; ++i) subs.push_back(app->Subscribe());
  std::vector<std::jthread> cancellers;
  for (int t = 0; t < 2; ++t) {
    cancellers.emplace_back([&, t] {
      // Thread 0 takes the even indexes and thread 1 the odd ones, so each subscription is
      // cancelled exactly once.
      for (std::size_t i = t; i < subs.size(); i += 2) subs[i].cancel();
    });
  }
  // Joins the cancellers before stop is set, so every cancel runs with publishing still going on.
  cancellers.clear();
  stop = true;
  publisher.join();
  EXPECT_EQ(AppTestPeer::subscribers(*app), 0u);
  for (auto& s : subs) (void)s.queue->tryNext();  // drain what arrived before the cancel
  AppTestPeer::publish(*app);
  for (auto& s : subs) EXPECT_FALSE(s.queue->tryNext().has_value());
}

// The stop may come before or during the wait in next(); either way it must return empty, or the
// reader's join at the end of the test would hang.
TEST(SnapshotDelivery, NextReturnsWhenStopped) {
  SnapshotQueue q;
  std::jthread reader([&](std::stop_token st) { EXPECT_FALSE(q.next(st).has_value()); });
  reader.request_stop();
}

}  // namespace
}  // namespace korvane::gui
