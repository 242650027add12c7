// A program of another user on this computer asks the panel at its root, where the answer
// names the token: it gets a closed connection and nothing else.
#include <gtest/gtest.h>

#include "platform/linux/other_user_client.h"
#include "ui/handler.h"
#include "ui/testing/panel_fixture.h"

namespace korvane::ui {
namespace {

using testing::PanelTest;

TEST_F(PanelTest, AnotherUserGetsNoAnswerAndNoToken) {
  if (auto why = platform::testing::otherUserSkipReason(); !why.empty()) GTEST_SKIP() << why;
  const std::string request = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  auto other = platform::testing::requestAsOtherUser(portNumber, request);
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->connected);
  EXPECT_EQ(other->received, "");
  EXPECT_EQ(other->received.find(handler->token()), std::string::npos);
  // This user, asking the same, is sent on to the page.
  auto mine = client->Get("/");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->status, 302);
  EXPECT_EQ(mine->get_header_value("Location"), handler->prefix());
}

}  // namespace
}  // namespace korvane::ui
