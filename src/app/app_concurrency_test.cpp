// Snapshot delivery and the App's locks under many threads (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/testing/app_test_peer.h"
#include "app/testing/fake_tunnel.h"
#include "app/testing/flow_fixture.h"
#include "platform/fs.h"
#include "platform/test_temp_dir.h"
#include "wg/split_dns.h"

namespace korvane::app {
namespace {

using platform::testing::TempDir;
using testing::FakeTunnel;

std::shared_ptr<App> newApp(const TempDir& dir) {
  return App::New(dir.str(), std::make_shared<FakeTunnel>(), nullptr, nullptr, Duration::zero(), Duration::zero(),
                  false);
}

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
  std::jthread snapshotReaders([&] {
    for (int i = 0; i < 300; ++i) (void)app->Snapshot();
  });
  publishers.clear();
  snapshotReaders.join();
  AppTestPeer::fail(*app, "final");
  reader.join();  // returns only once "final" arrived: a stale snapshot never overtakes it
  EXPECT_EQ(lastSeen, "final");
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
  for (int i = 0; i < 50; ++i) subs.push_back(app->Subscribe());
  std::vector<std::jthread> cancellers;
  for (int t = 0; t < 2; ++t) {
    cancellers.emplace_back([&, t] {
      for (std::size_t i = t; i < subs.size(); i += 2) subs[i].cancel();
    });
  }
  cancellers.clear();
  stop = true;
  publisher.join();
  EXPECT_EQ(AppTestPeer::subscribers(*app), 0u);
  for (auto& s : subs) (void)s.queue->tryNext();  // drain what arrived before the cancel
  AppTestPeer::publish(*app);
  for (auto& s : subs) EXPECT_FALSE(s.queue->tryNext().has_value());
}

TEST(SnapshotDelivery, NextReturnsWhenStopped) {
  SnapshotQueue q;
  std::jthread reader([&](std::stop_token st) { EXPECT_FALSE(q.next(st).has_value()); });
  reader.request_stop();
}

bool knownPhase(const std::string& p) {
  return p == "setup" || p == "connecting" || p == "connected" || p == "disconnecting" || p == "disconnected";
}

using ActionsTest = testing::FlowTest;

// Every kind of action at once: nothing deadlocks, every snapshot is coherent, and the client
// ends in a state that a last connect can bring up.
TEST_F(ActionsTest, ConcurrentActionsStayCoherent) {
  ASSERT_TRUE(signInLin().has_value());
  std::string peer = addLinPeer("alpha");
  constexpr int kRounds = 6;
  std::atomic<int> incoherent = 0;
  auto check = [&](const Snapshot& s) {
    if (!knownPhase(s.Phase) || s.Busy != !s.BusyText.empty() || s.DeviceName.empty()) ++incoherent;
  };

  std::vector<std::jthread> workers;
  for (int t = 0; t < 2; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) (void)app->Connect();
    });
  }
  workers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) (void)app->Disconnect();
  });
  workers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) (void)signInLin();
  });
  workers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) (void)app->SetFeatures(i % 2 == 0, false, "", {"10.1.0.0/24"});
  });
  workers.emplace_back([&] {
    for (int i = 0; i < kRounds * 4; ++i) (void)app->Refresh();
  });
  workers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) (void)app->CreateInvite();
  });
  workers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      cp.updatePeer(peer, [i](types::Peer& p) { p.Endpoints = {"203.0.113." + std::to_string(i) + ":51820"}; });
      std::this_thread::yield();
    }
  });
  std::atomic<bool> done = false;
  std::jthread readers([&] {
    while (!done) {
      check(app->Snapshot());
      (void)app->Peers();
      (void)app->State();
      (void)app->DNSAddr();
    }
  });
  auto sub = app->Subscribe();
  std::jthread subscriber([&](std::stop_token stop) {
    while (auto s = sub.queue->next(stop)) check(*s);
  });

  workers.clear();
  done = true;
  readers.join();
  subscriber.request_stop();
  subscriber.join();
  EXPECT_EQ(incoherent.load(), 0);

  ASSERT_TRUE(app->Connect().has_value());
  auto s = app->Snapshot();
  EXPECT_EQ(s.Phase, "connected");
  EXPECT_FALSE(s.Busy);
  ASSERT_TRUE(app->Refresh().has_value());
  EXPECT_EQ(app->Snapshot().Phase, "connected");
}

// Signed out means no name responder, however a responder sync overlaps the sign-out.
TEST_F(ActionsTest, SignOutNeverLeavesTheResponderRunning) {
  // Before the sign-out cleared the state and the responder in one step, about a third of the
  // rounds ended with the responder running.
  constexpr int kRounds = 40;
  int leftRunning = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(signInLin().has_value());
    ASSERT_TRUE(app->SetFeatures(true, false, "", {}).has_value());
    std::atomic<bool> out = false;
    std::jthread syncer([&] {
      // Keeps syncing until the sign-out is over, and once more after it.
      while (!out) app->syncDNS();
      app->syncDNS();
    });
    std::jthread logout([&] {
      (void)app->Logout();
      out = true;
    });
    logout.join();
    syncer.join();
    if (app->State() == nullptr && !app->DNSAddr().empty()) ++leftRunning;
    ASSERT_EQ(app->State(), nullptr);
  }
  EXPECT_EQ(leftRunning, 0) << "rounds that ended signed out with the responder still answering";
}

// A heartbeat never queues up behind a long action: it skips its turn and returns.
TEST_F(ActionsTest, RefreshNeverWaitsForARunningAction) {
  ASSERT_TRUE(signInLin().has_value());
  std::mutex m;
  std::condition_variable cv;
  bool inApply = false, release = false;
  tunnel->setApplyHook([&](const wg::InterfaceConfig&) {
    std::unique_lock lock(m);
    inApply = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  std::jthread connect([&] { EXPECT_TRUE(app->Connect().has_value()); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return inApply; });
  }
  int calls = cp.registerCalls();
  std::vector<std::jthread> beats;
  for (int i = 0; i < 4; ++i) {
    beats.emplace_back([&] {
      for (int j = 0; j < 10; ++j) EXPECT_TRUE(app->Refresh().has_value());
    });
  }
  beats.clear();  // all returned while the connect is still held inside the tunnel
  EXPECT_EQ(cp.registerCalls(), calls);
  EXPECT_EQ(app->Snapshot().Phase, "connecting");
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  connect.join();
  EXPECT_EQ(app->Snapshot().Phase, "connected");
}

// A log-out racing heartbeats and a running loop leaves no state behind for them to restore.
TEST_F(ActionsTest, LogoutWinsOverRacingHeartbeats) {
  ASSERT_TRUE(signInLin().has_value());
  ASSERT_TRUE(app->SetFeatures(true, false, "", {}).has_value());
  std::atomic<bool> stop = false;
  std::vector<std::jthread> beats;
  for (int i = 0; i < 3; ++i) {
    beats.emplace_back([&] {
      while (!stop) (void)app->Refresh();
    });
  }
  std::jthread loop([&](std::stop_token st) { app->Run(st); });
  ASSERT_TRUE(app->Logout().has_value());
  stop = true;
  beats.clear();
  loop.request_stop();
  loop.join();
  auto s = app->Snapshot();
  EXPECT_EQ(s.Phase, "setup");
  EXPECT_EQ(s.DeviceName, "");
  EXPECT_EQ(app->State(), nullptr);
  EXPECT_EQ(app->DNSAddr(), "");
  EXPECT_FALSE(platform::fileExists(stateFile()));
}

// The system resolver as a split DNS sees it: whether a rule of ours is there, and for which
// address. Two calls at once would mean two command sequences interleaving on the system.
class RuleWatch final : public wg::SplitDns {
 public:
  wg::SplitDnsOutcome apply(const std::string&, const std::string& server) override {
    enter();
    std::lock_guard lock(mu_);
    server_ = server;
    leave();
    return {};
  }
  void remove(const std::string&) override {
    enter();
    std::lock_guard lock(mu_);
    server_.clear();
    leave();
  }
  void sweep() override { remove(""); }
  std::string server() const {
    std::lock_guard lock(mu_);
    return server_;
  }
  int overlaps() const { return overlaps_.load(); }

 private:
  void enter() {
    if (inside_.fetch_add(1) != 0) overlaps_.fetch_add(1);
    std::this_thread::yield();
  }
  void leave() { inside_.fetch_sub(1); }
  mutable std::mutex mu_;
  std::string server_;  // guarded by mu_
  std::atomic<int> inside_{0};
  std::atomic<int> overlaps_{0};
};

// However the feature, the tunnel and the responder change at once, the system ends up with
// exactly what the last of them says, and its commands never run two at a time.
TEST_F(ActionsTest, SplitDnsEndsAsTheLastChangeSays) {
  auto watch = std::make_shared<RuleWatch>();
  tunnel->setSplitDns(watch);
  app = newApp();
  ASSERT_TRUE(signInLin().has_value());
  std::atomic<bool> stop = false;
  std::vector<std::jthread> workers;
  workers.emplace_back([&] {
    for (int i = 0; i < 15; ++i) (void)app->SetFeatures(i % 2 == 0, false, "", {});
  });
  workers.emplace_back([&] {
    for (int i = 0; i < 15; ++i) (void)(i % 2 == 0 ? app->Disconnect() : app->Connect());
  });
  workers.emplace_back([&] {
    while (!stop) app->syncDNS();
  });
  workers.emplace_back([&] {
    while (!stop) (void)app->Refresh();
  });
  workers[0].join();
  workers[1].join();
  stop = true;
  workers.clear();

  // Connected with mesh DNS on: the rule names the responder.
  ASSERT_TRUE(app->SetFeatures(true, false, "", {}).has_value());
  EXPECT_EQ(watch->server(), app->DNSAddr());
  EXPECT_FALSE(watch->server().empty());
  EXPECT_EQ(app->SystemDNSState().state, SystemDNS::State::kSet);
  ASSERT_TRUE(app->Disconnect().has_value());
  EXPECT_EQ(watch->server(), "");
  ASSERT_TRUE(app->Connect().has_value());
  EXPECT_EQ(watch->server(), app->DNSAddr());
  // Quit while a sync races it: nothing is set after the quit.
  std::jthread syncing([&] {
    for (int i = 0; i < 50; ++i) app->syncDNS();
  });
  app->Quit();
  syncing.join();
  (void)app->Connect();
  EXPECT_EQ(watch->server(), "");
  EXPECT_EQ(watch->overlaps(), 0);
}

}  // namespace
}  // namespace korvane::app
