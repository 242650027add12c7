#include "ui/app_file_drop.h"

#include <gtest/gtest.h>

#include "app/testing/app_test_peer.h"
#include "app/testing/flow_fixture.h"
#include "base/json.h"
#include "ui/status.h"
#include "xfer/test_support.h"

namespace korvane::ui {
namespace {

using AppFileDrop = app::testing::FlowTest;

TEST_F(AppFileDrop, StatusShowsTheAppsTransfersOnceTheServiceExists) {
  app::AppTestPeer::setFileOptions(*app, xfer::testing::quickOptions(xfer::testing::freePort()));
  StatusSources sources;
  sources.files = appFileDrop(app);
  EXPECT_EQ(sources.files->Existing(), nullptr);
  auto before = PanelStatus(*app, sources);
  EXPECT_TRUE(before["transfers"].is_null());
  EXPECT_EQ(before["auto_receive"], false);
  EXPECT_EQ(before["file_drop"], "不可用");

  auto drop = sources.files->Files();
  ASSERT_TRUE(drop);
  drop->SetAuto(true);
  auto service = app->Files();
  auto id = service->Send("127.0.0.9", "laptop", "a.txt", std::make_unique<xfer::testing::MemorySource>("a"), 1);
  ASSERT_TRUE(id);
  xfer::testing::finalItem(*service, *id);
  auto after = PanelStatus(*app, sources);
  EXPECT_EQ(after["auto_receive"], true);
  EXPECT_TRUE(app->fileAuto());
  ASSERT_EQ(after["transfers"].size(), 1u);
  EXPECT_EQ(after["transfers"][0]["id"], *id);
  EXPECT_EQ(after["transfers"][0]["peer"], "laptop");
  EXPECT_EQ(after["transfers"][0]["status"], "error");
  EXPECT_EQ(after["inbox"], service->Inbox());
  EXPECT_EQ(after["file_drop"], "不可用") << "no virtual address yet, so nothing listens";

  // The figure follows the listener, not a promise, and the tunnel: signed out, a listener
  // still bound receives nothing.
  ASSERT_TRUE(service->Listen("127.0.0.9"));
  EXPECT_EQ(PanelStatus(*app, sources)["file_drop"], "不可用");
  ASSERT_TRUE(signInLin());
  Status listening = service->Listen("127.0.0.9");  // where the tunnel's address would be
  ASSERT_TRUE(listening) << listening.error().message();
  EXPECT_EQ(PanelStatus(*app, sources)["file_drop"], "可用");
  service->Close();
  EXPECT_EQ(PanelStatus(*app, sources)["file_drop"], "不可用");
}

}  // namespace
}  // namespace korvane::ui
