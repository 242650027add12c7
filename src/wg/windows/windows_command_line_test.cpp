// The Windows settings' commands as the child process receives them: each argument list
// quoted into one command line, the tool taken from the system folder, and output written in a
// Chinese console code page read back as UTF-8.
#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/tool.h"
#include "platform/windows/code_page.h"
#include "platform/windows/command_line.h"
#include "wg/recording_runner.h"
#include "wg/split_dns.h"
#include "wg/windows_settings.h"

namespace korvane::wg {
namespace {

using testing::RecordingRunner;

// The tool goes in front as the first element, because a recorded call keeps it apart from its
// arguments while quoting works on the whole list. The result is dereferenced at once, so the
// arguments must be ones that quoteCommandLine accepts.
std::string commandLine(const RecordingRunner::Call& c) {
  std::vector<std::string> argv = {c.tool};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  return *platform::windows_detail::quoteCommandLine(argv);
}

// One run through the settings calls, compared as a whole list: an extra command, a missing one or
// a changed order fails just as a changed byte does.
TEST(WindowsCommandLineTest, SettingsCommandLinesByteForByte) {
  auto runner = std::make_shared<RecordingRunner>();
  runner->answer("netsh interface ipv4 show route", 0, "No Manual 0 0.0.0.0/0 14 192.168.31.1\r\n");
  WindowsSettings s(runner);
  ASSERT_TRUE(s.setInterfaceAddress("korvane0", "100.64.3.9/32"));
  // The space in the name forces quoting, and the quotes enclose the whole argument,
  // "interface=Tessaly Net", not just the value after the equals sign.
  ASSERT_TRUE(s.addRoute("Tessaly Net", "10.3.0.0/24"));
  s.allowFirewall("korvane0", "100.64.3.9/32");
  ASSERT_TRUE(s.installBypass({"198.51.100.1"}));
  // Each syncNAT call is a single PowerShell command whose script is one argument. Its strings use
  // single quotes, so the outer double quotes need no escaping inside.
  ASSERT_TRUE(s.syncNAT(true));
  ASSERT_TRUE(s.syncNAT(false));
  std::vector<std::string> lines;
  for (const auto& c : runner->calls()) lines.push_back(commandLine(c));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "netsh interface ipv4 set address name=korvane0 source=static address=100.64.3.9 "
                       "mask=255.255.255.255",
                       "netsh interface ipv4 add route prefix=10.3.0.0/24 \"interface=Tessaly Net\" metric=1 store=active",
                       "netsh advfirewall firewall add rule name=Tessaly dir=in action=allow interface=korvane0 "
                       "localip=100.64.3.9 profile=any",
                       "netsh interface ipv4 show route",
                       "route ADD 198.51.100.1 MASK 255.255.255.255 192.168.31.1",
                       "powershell -NoProfile -NonInteractive -Command \"Get-NetIPInterface -AddressFamily IPv4 | "
                       "Set-NetIPInterface -Forwarding Enabled; $n = Get-NetNat -Name 't-saly' -ErrorAction "
                       "SilentlyContinue; if (-not $n) { New-NetNat -Name 't-saly' -InternalIPInterfaceAddressPrefix "
                       "'100.64.0.0/10' }\"",
                       "powershell -NoProfile -NonInteractive -Command \"Remove-NetNat -Name 't-saly' -Confirm:$false "
                       "-ErrorAction SilentlyContinue\"",
                   }));
}

TEST(WindowsCommandLineTest, NameResolutionRuleCommandLinesByteForByte) {
  auto runner = std::make_shared<RecordingRunner>();
  auto dns = windowsSplitDns(runner);
  ASSERT_EQ(dns->apply("korvane0", "127.0.0.1:53").kind, SplitDnsOutcome::Kind::kSet);
  dns->remove("korvane0");
  std::vector<std::string> lines;
  for (const auto& c : runner->calls()) lines.push_back(commandLine(c));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "powershell -NoProfile -NonInteractive -Command \"$ErrorActionPreference = 'Stop'; "
                       "Get-DnsClientNrptRule | Where-Object Comment -eq 'Tessaly mesh DNS' | Remove-DnsClientNrptRule "
                       "-Force; Add-DnsClientNrptRule -Namespace '.tsaly' -NameServers '127.0.0.1' -Comment 'Tessaly "
                       "mesh DNS'; Clear-DnsClientCache\"",
                       "powershell -NoProfile -NonInteractive -Command \"$ErrorActionPreference = 'Stop'; $r = "
                       "@(Get-DnsClientNrptRule | Where-Object Comment -eq 'Tessaly mesh DNS'); if ($r.Count -gt 0) { $r "
                       "| Remove-DnsClientNrptRule -Force; Clear-DnsClientCache }\"",
                   }));
}

TEST(WindowsCommandLineTest, ToolsComeFromTheSystemFolder) {
  const std::string netsh = platform::systemToolPath("netsh");
  EXPECT_TRUE(netsh.ends_with("\\netsh.exe")) << netsh;
  EXPECT_NE(netsh.find(':'), std::string::npos) << netsh;  // a full path with its drive
}

TEST(WindowsCommandLineTest, PowerShellIsFoundInItsOwnFolder) {
  // Not System32\powershell.exe, which does not exist: the NAT and the name resolution rule
  // would never start.
  const std::string ps = platform::systemToolPath("powershell");
  // Compared in lower case, since Windows paths ignore case and the folder's spelling may differ
  // between systems.
  EXPECT_TRUE(asciiLower(ps).ends_with("\\windowspowershell\\v1.0\\powershell.exe")) << ps;
  // A path of the right shape proves little by itself, so PowerShell is really started here, with
  // a script that does nothing but exit with 0.
  auto r = systemRunner()->run("powershell", {"-NoProfile", "-NonInteractive", "-Command", "exit 0"});
  ASSERT_TRUE(r) << r.error().message();
}

TEST(WindowsCommandLineTest, ChineseConsoleOutputIsReadAsUtf8) {
  // Twelve bytes, two for each of the six characters, the closing full stop included.
  const std::string gbk = "\xb6\xd4\xcf\xf3\xd2\xd1\xb4\xe6\xd4\xda\xa1\xa3";  // 对象已存在。 in code page 936
  // The code page is passed in, so this check does not depend on the console settings of the
  // machine running it.
  EXPECT_EQ(platform::windows_detail::codePageToUtf8(gbk, 936), "对象已存在。");
  // Plain ASCII passes through with its line ending kept as \r\n.
  EXPECT_EQ(platform::toolOutputText("Ok.\r\n"), "Ok.\r\n");
  EXPECT_EQ(platform::toolOutputText("对象已存在。"), "对象已存在。");  // already UTF-8: unchanged
}

}  // namespace
}  // namespace korvane::wg
