#include "app/text.h"

#include <optional>
#include <string_view>

#include "base/text.h"
#include "client/api.h"
#include "platform/unicode.h"

namespace korvane::app {
namespace {

// Where a test looks: the error text as it came, or its Unicode lower-cased copy.
enum class In { kRaw, kLower };

struct Needle {
  In in;
  std::string_view text;
};

struct Row {
  Needle needles[9];  // any one of them matches the row; unused slots have empty text
  std::string_view sentence;
};

// First match wins, so the order is part of the meaning: the control plane's own refusals come
// before the transport failures they may be wrapped together with.
constexpr Row kRows[] = {
    {{{In::kLower, "account exists"}}, "这个用户名已经注册过了，请直接登录。"},
    {{{In::kLower, "register rejected"}},
     "注册没有成功。请换一个用户名，或检查密码是否符合网站要求。"},
    {{{In::kLower, "invalid credentials"}}, "用户名或密码不正确。"},
    {{{In::kLower, "invalid token"}}, "登录已失效，请重新输入密码。"},
    {{{In::kLower, "orvenda unavailable"}}, "暂时连不上Orvenda账号服务，请稍后再试。"},
    {{{In::kLower, "invalid setup_key"}}, "邀请码不正确。请改用Orvenda的用户名和密码。"},
    {{{In::kLower, "already registered"}}, "这台电脑的旧密钥已经登记过，请再登录一次。"},
    {{{In::kLower, "not joined"}}, "尚未加入网络。"},
    {{{In::kRaw, "未找到 wireguard.exe"}, {In::kLower, "wireguard for windows"}},
     "未检测到 WireGuard for Windows。请先安装官方客户端，再重新连接。"},
    {{{In::kLower, "access is denied"},
      {In::kRaw, "拒绝访问"},
      {In::kLower, "operation not permitted"},
      {In::kLower, "permission denied"}},
     "权限不够，隧道没有建立。请关闭程序后，右键 Tessaly，选择「以管理员身份运行」。"},
    {{{In::kLower, "connection refused"},
      {In::kLower, "no such host"},
      {In::kLower, "i/o timeout"},
      {In::kLower, "timeout"},
      {In::kLower, "certificate"},
      {In::kLower, "tls:"},
      {In::kLower, "no route"},
      {In::kLower, "network is unreachable"},
      {In::kLower, "server misbehaving"}},
     "连不上控制面。请检查地址和网络后再试。"},
};

// What the control plane says that no fixed sentence covers. Tested after every row above, so
// a known text inside them still gets its own sentence.
constexpr std::string_view kRefused = "控制面拒绝了这次请求：";
constexpr std::string_view kRefusedBare = "控制面拒绝了这次请求。";
constexpr std::string_view kServerFault = "控制面出了故障（HTTP ";
constexpr std::string_view kServerFaultEnd = "），请稍后再试。";
constexpr std::string_view kNotUnderstood = "控制面的回答无法识别。请检查控制面地址是否正确，或稍后再试。";
constexpr std::size_t kMostReasonChars = 200;
// The control plane's own word for a request it would not take; the reason follows it.
constexpr std::string_view kBadRequest = "bad request";
// The decoder's texts for an answer that is not the JSON asked for.
constexpr std::string_view kNotJson[] = {"invalid json", "unexpected end of json input", "json: cannot read",
                                         "json: more than", "json: [json.exception"};

// A failure status as the control-plane client words it, "<code> <reason>: <body>", at the
// start of the text or after a wrapper's ": ".
struct StatusLine {
  int code = 0;
  std::size_t at = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<StatusLine> findStatusLine(std::string_view raw) {
  for (std::size_t at = 0; at + 4 <= raw.size(); ++at) {
    if (at != 0 && (at < 2 || raw.substr(at - 2, 2) != ": ")) continue;
    if (isDigit(raw[at]) && isDigit(raw[at + 1]) && isDigit(raw[at + 2]) && raw[at + 3] == ' ') {
      return StatusLine{(raw[at] - '0') * 100 + (raw[at + 1] - '0') * 10 + (raw[at + 2] - '0'), at};
    }
  }
  return std::nullopt;
}

// The control plane's reason as the user reads it: a page of HTML in an error answer is cut short.
std::string shortReason(std::string_view reason) {
  reason = trimSpace(reason);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < reason.size(); ++chars) {
    if (chars == kMostReasonChars) return out + "…";
    appendUtf8(out, decodeUtf8(reason, i));
  }
  return out;
}

std::string refused(std::string_view reason) {
  reason = trimSpace(reason);
  if (reason.empty()) return std::string(kRefusedBare);
  return std::string(kRefused) + shortReason(reason);
}

// The control plane's reason after "bad request", with the colon between them left out; none
// when the text does not hold the word. An ASCII lower-cased copy keeps the raw text's offsets.
std::optional<std::string_view> badRequestReason(std::string_view raw) {
  const std::size_t at = asciiLower(raw).find(kBadRequest);
  if (at == std::string::npos) return std::nullopt;
  std::string_view reason = trimLeftSpace(raw.substr(at + kBadRequest.size()));
  if (!reason.empty() && reason.front() == ':') reason.remove_prefix(1);
  return trimSpace(reason);
}

std::optional<std::string> fixedSentence(const std::string& raw, const std::string& lower) {
  for (const Row& row : kRows) {
    for (const Needle& n : row.needles) {
      if (n.text.empty()) break;
      const std::string& hay = n.in == In::kRaw ? raw : lower;
      if (hay.find(n.text) != std::string::npos) return std::string(row.sentence);
    }
  }
  return std::nullopt;
}

std::string serverFault(int code) {
  return std::string(kServerFault) + std::to_string(code) + std::string(kServerFaultEnd);
}

std::optional<std::string> controlPlaneSentence(const Error& e, const std::string& raw, const std::string& lower) {
  if (auto reason = badRequestReason(raw)) return refused(*reason);
  if (auto status = findStatusLine(raw)) {
    if (status->code >= 400 && status->code < 500) return refused(std::string_view(raw).substr(status->at));
    if (status->code >= 500 && status->code < 600) return serverFault(status->code);
  }
  // An answer whose text is the control plane's reason alone ("device limit reached").
  if (const int code = client::answeredStatus(e); code >= 400 && code < 500) return refused(e.root().message());
  else if (code >= 500 && code < 600) return serverFault(code);
  for (std::string_view needle : kNotJson) {
    if (lower.find(needle) != std::string::npos) return std::string(kNotUnderstood);
  }
  return std::nullopt;
}

}  // namespace

std::string humanize(const Error& e) {
  const std::string& raw = e.message();
  const std::string lower = platform::toLowerUnicode(raw);
  if (auto s = fixedSentence(raw, lower)) return *s;
  if (auto s = controlPlaneSentence(e, raw, lower)) return *s;
  return raw;
}

std::string refusalReason(const Error& e) {
  const std::string& raw = e.message();
  const std::string lower = platform::toLowerUnicode(raw);
  if (auto s = fixedSentence(raw, lower)) return *s;
  if (auto reason = badRequestReason(raw); reason && !reason->empty()) return shortReason(*reason);
  if (const int code = client::answeredStatus(e); code >= 400 && code < 500 && !trimSpace(e.root().message()).empty()) {
    return shortReason(e.root().message());
  }
  return humanize(e);
}

std::string humanize(const Error* e) { return e ? humanize(*e) : std::string(); }

std::string humanize(const std::optional<Error>& e) { return e ? humanize(*e) : std::string(); }

std::string humanize(const Status& s) { return s ? std::string() : humanize(s.error()); }

}  // namespace korvane::app
