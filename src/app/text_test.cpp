/*
 * Pins the exact sentences a user sees for an error. Each test builds errors by hand, bare,
 * wrapped or carrying a status code, passes them to humanize or refusalReason, and compares the
 * result with a written-out string. The tables go from one condition per text, through texts that
 * hold two conditions at once, to texts that must come back unchanged. The tests share only the
 * constants below and can run in any order.
 */
#include "app/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "client/api.h"

namespace korvane::app {
namespace {

// The sentences are compared byte for byte, full-width punctuation included. They are copies, so a
// change of wording in humanize has to be made here as well.
constexpr const char* kAccountExists = "这个用户名已经注册过了，请直接登录。";
constexpr const char* kRejected = "注册没有成功。请换一个用户名，或检查密码是否符合网站要求。";
constexpr const char* kCredentials = "用户名或密码不正确。";
constexpr const char* kToken = "登录已失效，请重新输入密码。";
constexpr const char* kOrvenda = "暂时连不上Orvenda账号服务，请稍后再试。";
constexpr const char* kSetupKey = "邀请码不正确。请改用Orvenda的用户名和密码。";
constexpr const char* kOldKey = "这台电脑的旧密钥已经登记过，请再登录一次。";
constexpr const char* kNotJoined = "尚未加入网络。";
constexpr const char* kNoWireGuard = "未检测到 WireGuard for Windows。请先安装官方客户端，再重新连接。";
constexpr const char* kAdmin =
    "权限不够，隧道没有建立。请关闭程序后，右键 Tessaly，选择「以管理员身份运行」。";
constexpr const char* kUnreachable = "连不上控制面。请检查地址和网络后再试。";

TEST(Humanize, NoErrorIsEmpty) {
  // The cast gives the argument the type of the pointer overload, so the choice does not rest on
  // how a bare nullptr converts to the other parameter types.
  EXPECT_EQ(humanize(static_cast<const Error*>(nullptr)), "");
  EXPECT_EQ(humanize(std::optional<Error>()), "");
  EXPECT_EQ(humanize(Status()), "");
  // An error with an empty text is still an error, but has nothing to say.
  EXPECT_EQ(humanize(Error("")), "");
}

// A condition is found anywhere in the text and in either letter case: "register failed: Account
// Exists for this user" has a prefix, capitals and a tail around "account exists" and still gives
// the fixed sentence. Several spellings share one sentence where the remedy is the same, as with
// refused connections, time-outs and certificate errors.
TEST(Humanize, Rows) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"account exists", kAccountExists},
      {"register failed: Account Exists for this user", kAccountExists},
      {"register rejected: password too short", kRejected},
      {"invalid credentials", kCredentials},
      {"register failed: INVALID CREDENTIALS", kCredentials},
      {"sync failed: invalid token", kToken},
      {"Orvenda Unavailable", kOrvenda},
      {"register failed: invalid setup_key", kSetupKey},
      {"public key already registered", kOldKey},
      {"not joined", kNotJoined},
      {"未找到 wireguard.exe，请安装", kNoWireGuard},
      {"please install WireGuard for Windows", kNoWireGuard},
      {"netsh: Access is denied.", kAdmin},
      {"route: 拒绝访问。", kAdmin},
      {"open /dev/net/tun: operation not permitted", kAdmin},
      {"write korvane0.conf: Permission denied", kAdmin},
      {"dial tcp 127.0.0.1:1: connection refused", kUnreachable},
      {"lookup control.example: no such host", kUnreachable},
      {"read udp: i/o timeout", kUnreachable},
      {"operation Timeout after 15000 ms", kUnreachable},
      {"x509: certificate signed by unknown authority", kUnreachable},
      {"tls: handshake failure", kUnreachable},
      {"connect: no route to host", kUnreachable},
      {"connect: Network is unreachable", kUnreachable},
      {"lookup x: server misbehaving", kUnreachable},
  };
  for (const auto& c : cases) EXPECT_EQ(humanize(Error(c.text)), c.want) << c.text;
}

// Lower-casing is Unicode-wide: capital letters and text in other scripts around the needle do
// not disturb it.
TEST(Humanize, UnicodeLowerCasing) {
  // Ü takes two bytes in UTF-8 and is itself a capital, so the needle is looked for behind a
  // character that lower-casing also changes.
  EXPECT_EQ(humanize(Error("ÜBER: INVALID CREDENTIALS")), kCredentials);
  // Here Chinese characters and full-width brackets touch the needle with no space between, so the
  // match cannot depend on word boundaries.
  EXPECT_EQ(humanize(Error("登录失败：Invalid Token（会话）")), kToken);
  // The raw-only needle keeps its exact spelling: the lower-cased copy is not searched for it,
  // and an upper-case WIREGUARD.EXE is caught by no row.
  EXPECT_EQ(humanize(Error("未找到 WIREGUARD.EXE")), "未找到 WIREGUARD.EXE");
}

// When two conditions occur in one text, the order of the rows decides, not their place in the
// text. "permission denied" and "timeout" give the administrator sentence whichever comes first,
// and "invalid credentials" beats "invalid token" both ways. Moving a row in the table behind
// humanize can therefore change these results.
TEST(Humanize, FirstRowWins) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"permission denied while waiting: timeout", kAdmin},
      {"timeout after permission denied", kAdmin},
      {"invalid token; invalid credentials", kCredentials},
      {"invalid credentials; invalid token", kCredentials},
      {"register failed: account exists (register rejected)", kAccountExists},
      {"not joined: connection refused", kNotJoined},
      {"already registered: invalid setup_key", kSetupKey},
  };
  for (const auto& c : cases) EXPECT_EQ(humanize(Error(c.text)), c.want) << c.text;
}

// Each wrap puts its prefix in front, so the doubly wrapped error reads "sync failed: post:
// connection refused" and the search still finds the condition at the end. The last case takes the
// same path through a failed Status.
TEST(Humanize, WrappedErrorMatchesByWholeText) {
  const Error cp("account exists");
  EXPECT_EQ(humanize(wrap(cp, "register failed: ")), kAccountExists);
  const Error io("connection refused");
  EXPECT_EQ(humanize(wrap(wrap(io, "post: "), "sync failed: ")), kUnreachable);
  const Status failed = errWrap(Error("invalid token"), "sync failed: ");
  EXPECT_EQ(humanize(failed), kToken);
}

// What the control plane says beyond the fixed texts: its refusals keep their reason after the
// colon, its failures and unreadable answers get a sentence, and the fixed rows still come first.
TEST(Humanize, ControlPlaneTexts) {
  constexpr const char* kNotUnderstood = "控制面的回答无法识别。请检查控制面地址是否正确，或稍后再试。";
  // Position matters: "invalid JSON" after "bad request:" is the control plane's reason for
  // refusing, while straight after "register failed:" it means that its answer could not be read.
  // "bad request" and "400 Bad Request" are dropped from the shown reason, but other 4xx lines
  // stay, as in "403 Forbidden: …". White space around the reason is trimmed, and when nothing is
  // left after "bad request" the sentence ends in a full stop instead of a colon.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"sync failed: bad request: advertised route \"10.20.0.0/16\" is taken",
       "控制面拒绝了这次请求：advertised route \"10.20.0.0/16\" is taken"},
      {"register failed: Bad Request:  名字太长 ", "控制面拒绝了这次请求：名字太长"},
      {"sync failed: 400 Bad Request: fault injected", "控制面拒绝了这次请求：fault injected"},
      {"bad request", "控制面拒绝了这次请求。"},
      {"sync failed: bad request: invalid JSON: [json.exception.parse_error.101] x",
       "控制面拒绝了这次请求：invalid JSON: [json.exception.parse_error.101] x"},
      {"register failed: 403 Forbidden: <html>no</html>", "控制面拒绝了这次请求：403 Forbidden: <html>no</html>"},
      {"404 Not Found: ", "控制面拒绝了这次请求：404 Not Found:"},
      {"register failed: 500 Internal Server Error: fault injected", "控制面出了故障（HTTP 500），请稍后再试。"},
      {"502 Bad Gateway: <html>oops</html>", "控制面出了故障（HTTP 502），请稍后再试。"},
      {"sync failed: 503 Service Unavailable: ", "控制面出了故障（HTTP 503），请稍后再试。"},
      {"register failed: invalid JSON: [json.exception.parse_error.101] parse error at line 1, column 1",
       kNotUnderstood},
      {"register failed: unexpected end of JSON input", kNotUnderstood},
      {"sync failed: json: cannot read \"device\": expected object", kNotUnderstood},
      {"register failed: json: more than 100000 values", kNotUnderstood},
      {"sync failed: json: [json.exception.type_error.302] type must be string", kNotUnderstood},
      // The fixed rows win over these.
      {"register failed: 409 Conflict: account exists", kAccountExists},
      {"sync failed: 502 Bad Gateway: timeout", kUnreachable},
      {"bad request: invalid token", kToken},
  };
  for (const auto& c : cases) EXPECT_EQ(humanize(Error(c.text)), c.want) << c.text;
}

// The control plane's reason is often the whole text of its answer; the status it came with
// tells a refusal from a fault, however deep the error is wrapped.
TEST(Humanize, AnsweredStatusWithAReasonAlone) {
  // Builds an error whose code holds the HTTP status on top of kAnsweredStatusBase. The code
  // survives both wraps, which is how humanize can still learn the status when the text does not
  // mention it.
  const auto answered = [](std::string reason, int status) {
    return wrap(wrap(Error(std::move(reason), client::kAnsweredStatusBase + status), "sync failed: "),
                "connect failed: ");
  };
  // The shown reason is the innermost text only; the "connect failed: sync failed: " prefixes are
  // not repeated to the user.
  EXPECT_EQ(humanize(answered("device limit reached", 400)), "控制面拒绝了这次请求：device limit reached");
  EXPECT_EQ(humanize(answered("not a member of that network", 403)), "控制面拒绝了这次请求：not a member of that network");
  // A 5xx status drops the reason and shows just the number, since the user can do nothing about
  // the fault but wait.
  EXPECT_EQ(humanize(answered("database is down", 503)), "控制面出了故障（HTTP 503），请稍后再试。");
  EXPECT_EQ(humanize(answered("invalid token", 401)), kToken) << "the fixed rows still come first";
  EXPECT_EQ(refusalReason(answered("route is taken", 409)), "route is taken");
  // The same text without an answered status (a local failure) is left as it is.
  EXPECT_EQ(humanize(Error("connect failed: device limit reached")), "connect failed: device limit reached");
  // The base keeps HTTP statuses and system error numbers apart in the one code field; a bare 98
  // lacks it.
  EXPECT_EQ(humanize(Error("device limit reached", 98)), "device limit reached") << "an errno is no status";
}

TEST(Humanize, LongReasonsAreCutShort) {
  const std::string page = "<html>" + std::string(5000, 'x') + "</html>";
  const std::string worded = humanize(Error("register failed: 403 Forbidden: " + page));
  // The limit of 200 applies to the reason, not to the sentence in front of it. "403 Forbidden: "
  // takes 15 characters and "<html>" 6, so 200 - 21 = 179 of the x's remain before the ellipsis.
  // The text is ASCII, so bytes and characters count the same here.
  EXPECT_EQ(worded, "控制面拒绝了这次请求：403 Forbidden: <html>" + std::string(200 - 21, 'x') + "…");
  const std::string reason(300, 'r');
  EXPECT_EQ(refusalReason(Error("sync failed: bad request: " + reason)), std::string(200, 'r') + "…");
}

// Only a refusal that has a reason is reduced to it. A refusal without one gives the whole
// sentence rather than an empty string, and fixed conditions and 5xx faults read as they do from
// humanize.
TEST(Humanize, RefusalReasonStandsAlone) {
  EXPECT_EQ(refusalReason(Error("sync failed: bad request: route is taken")), "route is taken");
  EXPECT_EQ(refusalReason(Error("sync failed: bad request")), "控制面拒绝了这次请求。");
  EXPECT_EQ(refusalReason(Error("sync failed: invalid token")), kToken);
  EXPECT_EQ(refusalReason(Error("sync failed: 500 Internal Server Error: x")), "控制面出了故障（HTTP 500），请稍后再试。");
}

// Near misses that a looser match would catch: "status 5000" begins like a 5xx status, and "bad
// keypair" starts like "bad request". The mixed-case text must return with its capitals, so the
// lower-cased copy may serve for searching only.
TEST(Humanize, UnknownTextUnchanged) {
  for (const std::string text : {
           "tunnel korvane0: apply failed, closed",
           "sync failed: status 5000 devices",
           "bad keypair",
           "Registration: Not Ok 名字",
           "invalid credential",  // one letter short of the control plane's text
       }) {
    EXPECT_EQ(humanize(Error(text)), text);
  }
}

}  // namespace
}  // namespace korvane::app
