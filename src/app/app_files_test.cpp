/*
 * Runs the file drop from sign-in to finished transfer with two xfer services in one process: the
 * app's own as receiver and a bare one acting as another device. Each test sets the options before
 * signing in, lets the control plane hand out loopback addresses, then calls Refresh so that the
 * app moves its listener and learns the new peers. Only after that can an offer arrive and be
 * matched to its sender. Offers are followed through the service's item list and, in the later
 * tests, through a notice callback that fills a mutex-guarded vector.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "app/testing/app_test_peer.h"
#include "app/testing/flow_fixture.h"
#include "platform/fs.h"
#include "xfer/test_support.h"

namespace korvane::app::testing {
namespace {

TEST_F(FlowTest, FileDropFollowsTheVirtualAddressAndThePeers) {
  EXPECT_FALSE(app->fileAuto()) << "off before the service exists";
  xfer::Options options = xfer::testing::quickOptions(xfer::testing::freePort());
  // Must come before the first Files() call, which copies the options into the service; later
  // changes would not reach it. The fileAuto() check above is harmless here because it only looks
  // at an existing service and makes none.
  AppTestPeer::setFileOptions(*app, options);

  const std::string laptop = addLinPeer("laptop");
  const std::string phone = addLinPeer("phone");
  cp.updatePeer(phone, [](types::Peer& p) { p.VirtualIP.clear(); });
  // Another account's device that calls itself what one of lin's is called.
  const std::string twin = addLinPeer("laptop", {"203.0.113.9:51820"}, "key-twin");
  cp.updatePeer(twin, [](types::Peer& p) {
    p.Account = "mallory";
    p.DisplayName = "Mallory";
  });
  ASSERT_TRUE(signInLin());
  auto files = app->Files();
  ASSERT_TRUE(files);
  EXPECT_EQ(app->Files(), files) << "one service for the App's life";
  EXPECT_EQ(files->Inbox(), platform::joinPath(dir.str(), "inbox"));

  // The control plane moves this device and the laptop to addresses this machine has.
  const std::string self = app->State()->DeviceID;
  cp.updatePeer(self, [](types::Peer& p) { p.VirtualIP = "127.0.0.7"; });
  cp.updatePeer(laptop, [](types::Peer& p) { p.VirtualIP = "127.0.0.1"; });
  cp.updatePeer(twin, [](types::Peer& p) { p.VirtualIP = "127.0.0.3"; });
  ASSERT_TRUE(app->Refresh());
  EXPECT_EQ(files->ListenAddress(), "127.0.0.7:" + std::to_string(options.port));
  EXPECT_EQ(AppTestPeer::filePeers(*app), (std::map<std::string, xfer::PeerInfo>{
                                              {"127.0.0.1", {"laptop", "lin", true}},
                                              {"127.0.0.3", {"laptop", "mallory", false}},
                                          }))
      << "peers without an address and this device itself are left out; the account tells the twins apart";

  // The laptop sends; the App's service knows it by name.
  xfer::Service sender("", nullptr, options);
  // Send is given an address without a port; sharing options gives both services the same port
  // number. The last argument is the size of the content, 2 bytes for "hi".
  auto id = sender.Send("127.0.0.7", "studio", "hello.txt", std::make_unique<xfer::testing::MemorySource>("hi"), 2);
  ASSERT_TRUE(id);
  std::optional<xfer::Item> waiting = xfer::testing::firstItem(*files);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->peer, "laptop");
  EXPECT_EQ(waiting->peerAccount, "lin");
  EXPECT_TRUE(waiting->peerOwn);
  ASSERT_TRUE(files->Accept(waiting->id));
  EXPECT_EQ(xfer::testing::finalItem(*files, waiting->id).status, "done");
  EXPECT_EQ(xfer::testing::readAll(dir.file("inbox/hello.txt")), "hi");

  // A new address moves the listener on the next refresh.
  cp.updatePeer(self, [](types::Peer& p) { p.VirtualIP = "127.0.0.8"; });
  ASSERT_TRUE(app->Refresh());
  EXPECT_EQ(files->ListenAddress(), "127.0.0.8:" + std::to_string(options.port));

  files->SetAuto(true);
  EXPECT_TRUE(app->fileAuto());
  // Signing out keeps the service and its listener.
  ASSERT_TRUE(app->Logout());
  // With no state left there is no virtual address to bind, so bindFiles() would not call Listen
  // and the last address stays.
  EXPECT_EQ(app->Files(), files);
  EXPECT_EQ(files->ListenAddress(), "127.0.0.8:" + std::to_string(options.port));
}

// The desktop hears of each offer that waits for the user, with what the user decides by, and
// of none that automatic receiving takes at once.
TEST_F(FlowTest, WaitingOffersAreToldToTheDesktop) {
  xfer::Options options = xfer::testing::quickOptions(xfer::testing::freePort());
  AppTestPeer::setFileOptions(*app, options);
  std::mutex mu;
  std::vector<xfer::Item> told;
  app->SetFileOfferNotice([&](const xfer::Item& offer) {
    std::lock_guard lock(mu);
    told.push_back(offer);
  });
  const std::string laptop = addLinPeer("laptop");
  ASSERT_TRUE(signInLin());
  auto files = app->Files();
  cp.updatePeer(app->State()->DeviceID, [](types::Peer& p) { p.VirtualIP = "127.0.0.7"; });
  cp.updatePeer(laptop, [](types::Peer& p) { p.VirtualIP = "127.0.0.1"; });
  ASSERT_TRUE(app->Refresh());
  ASSERT_EQ(files->ListenAddress(), "127.0.0.7:" + std::to_string(options.port));

  xfer::Service sender("", nullptr, options);
  ASSERT_TRUE(sender.Send("127.0.0.7", "studio", "report.pdf", std::make_unique<xfer::testing::MemorySource>("12345"), 5));
  // The notice arrives asynchronously, so the test polls. The lock is taken anew for each check,
  // which leaves the callback room to append in between.
  ASSERT_TRUE(xfer::testing::waitFor([&] {
    std::lock_guard lock(mu);
    return !told.empty();
  }));
  std::optional<xfer::Item> waiting = xfer::testing::firstItem(*files);
  ASSERT_TRUE(waiting);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(told.size(), 1u);
    // The notice carries the same id as the service's item, so whoever receives it can pass that
    // id to Accept or Reject.
    EXPECT_EQ(told[0].id, waiting->id);
    EXPECT_EQ(told[0].name, "report.pdf");
    EXPECT_EQ(told[0].peer, "laptop");
    EXPECT_EQ(told[0].total, 5);
    EXPECT_EQ(told[0].direction, "recv");
    EXPECT_EQ(told[0].status, "waiting");
  }
  ASSERT_TRUE(files->Reject(waiting->id));
  EXPECT_EQ(xfer::testing::finalItem(*files, waiting->id).status, "rejected");

  files->SetAuto(true);
  auto taken = sender.Send("127.0.0.7", "studio", "auto.txt", std::make_unique<xfer::testing::MemorySource>("hi"), 2);
  ASSERT_TRUE(taken);
  // Waits for the sender's final status, so the transfer is over before the notices are counted.
  EXPECT_EQ(xfer::testing::finalItem(sender, *taken).status, "done");
  std::lock_guard lock(mu);
  EXPECT_EQ(told.size(), 1u) << "an offer taken at once waits for nobody";
}

// A device that offers again and again, as a stranger in the network may, raises one notice
// in each gap, not one per offer.
TEST_F(FlowTest, OneSendersOffersAreToldOnceAGap) {
  xfer::Options options = xfer::testing::quickOptions(xfer::testing::freePort());
  AppTestPeer::setFileOptions(*app, options);
  std::mutex mu;
  std::vector<std::string> told;  // the senders' addresses
  app->SetFileOfferNotice([&](const xfer::Item& offer) {
    std::lock_guard lock(mu);
    told.push_back(offer.peerIP);
  });
  const std::string laptop = addLinPeer("laptop");
  ASSERT_TRUE(signInLin());
  auto files = app->Files();
  cp.updatePeer(app->State()->DeviceID, [](types::Peer& p) { p.VirtualIP = "127.0.0.7"; });
  cp.updatePeer(laptop, [](types::Peer& p) { p.VirtualIP = "127.0.0.1"; });
  ASSERT_TRUE(app->Refresh());
  ASSERT_EQ(files->ListenAddress(), "127.0.0.7:" + std::to_string(options.port));

  xfer::Service fromLaptop("", nullptr, options);
  // Waits until exactly n items are waiting; each comparison adds 0 or 1 to the sum.
  const auto offersWaiting = [&](std::size_t n) {
    return xfer::testing::waitFor([&] {
      std::size_t waiting = 0;
      for (const auto& it : files->Items()) waiting += it.status == "waiting";
      return waiting == n;
    });
  };
  // The test clock stands still here: the first offer records time t, and the next two find t - t
  // = 0, less than the gap, so they stay silent. They are still listed as waiting items.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(fromLaptop.Send("127.0.0.7", "studio", "again.txt", std::make_unique<xfer::testing::MemorySource>("x"), 1));
  }
  ASSERT_TRUE(offersWaiting(3));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(told, (std::vector<std::string>{"127.0.0.1"}));
  }
  // Exactly one gap is enough: the elapsed time is no longer less than kOfferNoticeGap, so the
  // next offer is due and restarts the gap.
  clock.advance(kOfferNoticeGap);
  ASSERT_TRUE(fromLaptop.Send("127.0.0.7", "studio", "later.txt", std::make_unique<xfer::testing::MemorySource>("z"), 1));
  // The three earlier offers were never answered and still count, so the new one makes four.
  ASSERT_TRUE(offersWaiting(4));
  std::lock_guard lock(mu);
  EXPECT_EQ(told, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
}

}  // namespace
}  // namespace korvane::app::testing
