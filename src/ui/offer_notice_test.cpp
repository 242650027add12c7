/*
 * Checks the cleaning of names, the size text, the notice's wording and the desktop callback. The
 * callback gets a fake runner that records or counts its calls, so no real notifier starts. What
 * was logged is read back through recentLogLines.
 */
#include "ui/offer_notice.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "xfer/test_support.h"

namespace korvane::ui {
namespace {

// Only the escape byte of "\x1b[31m" goes; the printable rest stays. The limit counts code points,
// not bytes: four Chinese characters are twelve bytes and still fit a limit of 4.
TEST(OfferNotice, OutsideTextIsMadeSafe) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"report.pdf", 60, "report.pdf"},
      {"a\nb\rc\td\x1b[31me\x7f", 60, "abcd[31me"},
      {"c1\xc2\x85\xc2\x9f end", 60, "c1 end"},
      {"line\u2028para\u2029", 60, "linepara"},
      // A name that turns around to read "exe.txt" backwards.
      {"invoice\u202etxt.exe", 60, "invoicetxt.exe"},
      {"\u2066iso\u2069\u200e\u200f", 60, "iso"},
      {"bad \xff byte", 60, "bad \uFFFD byte"},
      {"文件名很长很长", 4, "文件名很…"},
      {"abcd", 4, "abcd"},
      {"", 4, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(noticeSafe(c.in, c.max), c.want) << c.in;
}

// Covers both sides of a unit step, a negative size shown as zero, and a size past the last unit:
// 5 << 50 bytes is 5120 TB.
TEST(OfferNotice, SizesAsAPersonReadsThem) {
  struct Case {
    std::int64_t bytes;
    const char* want;
  } cases[] = {
      {-5, "0 B"},         {0, "0 B"},          {1023, "1023 B"},           {1024, "1.0 KB"},
      {1536, "1.5 KB"},    {1048575, "1.0 MB"}, {12897485, "12.3 MB"},      {150 * 1024 * 1024LL, "150.0 MB"},
      {2147483648LL, "2.0 GB"}, {5LL << 50, "5120.0 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(sizeText(c.bytes), c.want) << c.bytes;
}

// The line break in the name lets each test using this offer also show that names are cleaned.
xfer::Item offer() { return xfer::testing::waitingOffer("report\n.pdf"); }

TEST(OfferNotice, SaysWhatWhoAndHowBig) {
  EXPECT_EQ(offerNotice(offer(), "点这里。").title, "收到文件，等待你确认");
  EXPECT_EQ(offerNotice(offer(), "点这里。").text, "「report.pdf」，12.3 MB，来自 laptop。点这里。");
  // Another account's device is named with its account: device names are not unique.
  xfer::Item stranger = offer();
  stranger.peerOwn = false;
  stranger.peerAccount = "mallory";
  EXPECT_EQ(offerNotice(stranger, "").text, "「report.pdf」，12.3 MB，来自 laptop（mallory）。");
  xfer::Item unnamed = offer();
  unnamed.peer.clear();
  EXPECT_EQ(offerNotice(unnamed, "").text, "「report.pdf」，12.3 MB，来自 100.64.0.9。");
  xfer::Item longName = offer();
  longName.name = std::string(500, 'x');
  // The extra one is the ellipsis that follows the 60 characters kept.
  EXPECT_EQ(codePointCount(offerNotice(longName, "").text), codePointCount("「」，12.3 MB，来自 laptop。") + kNoticeNameChars + 1);
}

TEST(OfferNotice, DesktopNoticeRunsNotifySendWithAnArgumentList) {
  std::vector<std::vector<std::string>> runs;
  auto notice = desktopOfferNotice([&](const std::vector<std::string>& argv) -> Result<platform::ProcessResult> {
    runs.push_back(argv);
    return platform::ProcessResult{0, ""};
  });
  xfer::Item i = offer();
  // Holds markup and shell syntax: the markup must arrive escaped in the body, while the shell
  // part stays as it is, being plain text within one argument.
  i.name = "<b>x</b> & $(rm -rf ~).txt";
  notice(i);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{
                         "notify-send", "--app-name=Tessaly", "--", "收到文件，等待你确认",
                         "「&lt;b&gt;x&lt;/b&gt; &amp; $(rm -rf ~).txt」，12.3 MB，来自 laptop。请在 Tessaly 面板的「文件快传」里接收或拒绝。"}));
  // The log line keeps the name unescaped, since escaping is applied only to the notification
  // body.
  const std::string logged = recentLogLines().back();
  EXPECT_NE(logged.find("file drop: laptop offers \"<b>x</b> & $(rm -rf ~).txt\" (12.3 MB), waiting for an answer"),
            std::string::npos)
      << logged;
}

TEST(OfferNotice, MissingNotifierIsTriedOnceAndTheOfferStillLogged) {
  int runs = 0;
  auto notice = desktopOfferNotice([&](const std::vector<std::string>&) -> Result<platform::ProcessResult> {
    ++runs;
    // The callback decides by the ENOENT code, not by this message.
    return err(Error("exec: \"notify-send\": executable file not found in $PATH", ENOENT));
  });
  notice(offer());
  xfer::Item second = offer();
  second.name = "second.txt";
  notice(second);
  EXPECT_EQ(runs, 1);
  // The newest line is the second offer's own, because logging comes before the check of the flag
  // and the report of a missing notifier is not repeated.
  EXPECT_NE(recentLogLines().back().find("offers \"second.txt\""), std::string::npos);
}

}  // namespace
}  // namespace korvane::ui
