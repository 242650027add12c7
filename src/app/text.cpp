#include "app/text.h"

#include <string_view>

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

}  // namespace

std::string humanize(const Error& e) {
  const std::string& raw = e.message();
  const std::string lower = platform::toLowerUnicode(raw);
  for (const Row& row : kRows) {
    for (const Needle& n : row.needles) {
      if (n.text.empty()) break;
      const std::string& hay = n.in == In::kRaw ? raw : lower;
      if (hay.find(n.text) != std::string::npos) return std::string(row.sentence);
    }
  }
  return raw;
}

std::string humanize(const Error* e) { return e ? humanize(*e) : std::string(); }

std::string humanize(const std::optional<Error>& e) { return e ? humanize(*e) : std::string(); }

std::string humanize(const Status& s) { return s ? std::string() : humanize(s.error()); }

}  // namespace korvane::app
