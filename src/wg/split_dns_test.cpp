/*
 * Drives the Windows and Linux split DNS through a RecordingRunner, which logs each command line
 * and answers from a table, so no resolver setting on the test machine changes. The usual path is
 * to build a runner, add its refusals first, call apply, remove or sweep, and then compare the
 * recorded commands and the returned kind and detail. The address parser and the text shortener
 * that the settings rely on are tested directly, without a runner.
 */
#include "wg/split_dns.h"

#include <gtest/gtest.h>

#include "wg/recording_runner.h"

namespace korvane::wg {
namespace {

using testing::RecordingRunner;
using Args = std::vector<std::string>;
using Kind = SplitDnsOutcome::Kind;

// Written out in full: these are the exact texts PowerShell receives.
constexpr const char* kAddRule =
    "$ErrorActionPreference = 'Stop'; Get-DnsClientNrptRule | Where-Object Comment -eq 'Tessaly mesh DNS' | "
    "Remove-DnsClientNrptRule -Force; Add-DnsClientNrptRule -Namespace '.tsaly' -NameServers '127.0.0.1' "
    "-Comment 'Tessaly mesh DNS'; Clear-DnsClientCache";
// The @( ) makes the result an array even for one match or none, so Count can be tested. With no
// rule of ours present, nothing is removed and the DNS cache is not flushed.
constexpr const char* kRemoveRules =
    "$ErrorActionPreference = 'Stop'; $r = @(Get-DnsClientNrptRule | Where-Object Comment -eq 'Tessaly mesh DNS'); "
    "if ($r.Count -gt 0) { $r | Remove-DnsClientNrptRule -Force; Clear-DnsClientCache }";

// The whole script is one argument, so the tests compare it without any shell quoting in between.
Args powershell(const char* command) { return {"-NoProfile", "-NonInteractive", "-Command", command}; }

TEST(ResponderAddressTest, OnlyAnIpv4AddressAndAPortPass) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, int>> want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:53", std::pair<std::string, int>{"127.0.0.1", 53}},
      {"127.0.0.1:5353", std::pair<std::string, int>{"127.0.0.1", 5353}},
      {"100.64.0.7:40001", std::pair<std::string, int>{"100.64.0.7", 40001}},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+53", std::nullopt},
      {"127.000.0.1:53", std::nullopt},
      {"[::1]:53", std::nullopt},
      {"localhost:53", std::nullopt},
      {"127.0.0.1':53", std::nullopt},
      {"127.0.0.1:53; Remove-Item x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseResponderAddress(c.text);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    // ASSERT ends the test here, because the next two lines dereference the optional.
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->ip, c.want->first) << c.text;
    EXPECT_EQ(got->port, c.want->second) << c.text;
  }
}

TEST(WindowsSplitDnsTest, OnOffAndSweepRunTheirExactCommands) {
  auto runner = std::make_shared<RecordingRunner>();
  auto dns = windowsSplitDns(runner);

  auto on = dns->apply("korvane0", "127.0.0.1:53");
  EXPECT_EQ(on.kind, Kind::kSet);
  dns->remove("korvane0");
  dns->sweep();

  auto calls = runner->calls();
  // The size is asserted before the indexing below, which would read past the end if a command
  // were missing.
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) EXPECT_EQ(c.tool, "powershell");
  EXPECT_EQ(calls[0].args, powershell(kAddRule));
  // Taking back and sweeping share one text: rules are found by their comment, so the adapter name
  // plays no part in it.
  EXPECT_EQ(calls[1].args, powershell(kRemoveRules));
  EXPECT_EQ(calls[2].args, powershell(kRemoveRules));
  EXPECT_EQ(nrptAddCommand("127.0.0.1"), kAddRule);
  EXPECT_EQ(nrptRemoveCommand(), kRemoveRules);
}

TEST(WindowsSplitDnsTest, AnAddressItCannotUseRunsNothing) {
  // The NRPT names servers by address alone, so port 53 is the only one Windows will ask.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"127.0.0.1:5353", "Windows 只向 53 端口查询，网内解析现在在 5353 端口"},
      {"127.0.0.1'; Remove-DnsClientNrptRule -Force; '", "网内解析的地址不可用：127.0.0.1'; Remove-DnsClientNrptRule -Force; '"},
      {"", "网内解析的地址不可用："},
  };
  // Each case gets its own runner, so an empty call list speaks for that case alone. The quote in
  // the second address would otherwise end the quoted -NameServers value.
  for (const auto& [server, detail] : cases) {
    auto runner = std::make_shared<RecordingRunner>();
    auto out = windowsSplitDns(runner)->apply("korvane0", server);
    EXPECT_EQ(out.kind, Kind::kFailed) << server;
    EXPECT_EQ(out.detail, detail) << server;
    EXPECT_TRUE(runner->calls().empty()) << server;
  }
}

TEST(WindowsSplitDnsTest, ARefusedRuleIsAFailureWithTheFirstLineOfTheError) {
  auto runner = std::make_shared<RecordingRunner>();
  // The prefix matches every PowerShell command, so the remove and sweep below are refused as
  // well. The output breaks lines with \r\n, and the expected detail stops before the \r.
  runner->answer("powershell", 1,
                 "Add-DnsClientNrptRule : Access denied\r\nAt line:1 char:120\r\n+ CategoryInfo : PermissionDenied\r\n");
  auto dns = windowsSplitDns(runner);
  auto out = dns->apply("korvane0", "127.0.0.1:53");
  EXPECT_EQ(out.kind, Kind::kFailed);
  EXPECT_EQ(out.detail, "添加名称解析策略失败：Add-DnsClientNrptRule : Access denied");
  // Taking back never reports: the user cannot act on it and the next start sweeps again.
  dns->remove("korvane0");
  dns->sweep();
  // One command for each of the three calls: a refused apply is not followed by a clean-up command
  // of its own.
  EXPECT_EQ(runner->calls().size(), 3u);
}

TEST(LinuxSplitDnsTest, TheLinkGetsTheRoutingDomainNoDefaultRouteAndTheServer) {
  struct Case {
    const char* server;
    const char* dnsArg;
  };
  for (const Case& c : {Case{"127.0.0.1:53", "127.0.0.1"}, Case{"127.0.0.1:5353", "127.0.0.1:5353"}}) {
    auto runner = std::make_shared<RecordingRunner>();
    auto dns = linuxSplitDns(runner);
    EXPECT_EQ(dns->apply("korvane0", c.server).kind, Kind::kSet) << c.server;
    dns->remove("korvane0");
    dns->sweep();  // the link's settings went with the link: nothing to run
    // The tilde marks a routing-only domain, which steers lookups without becoming a search
    // suffix. The leading dot of kSplitDnsNamespace is not part of this argument.
    const std::vector<std::string> want = {
        "resolvectl domain korvane0 ~tsaly",
        "resolvectl default-route korvane0 false",
        std::string("resolvectl dns korvane0 ") + c.dnsArg,
        "resolvectl revert korvane0",
    };
    EXPECT_EQ(runner->lines(), want) << c.server;
  }
}

TEST(LinuxSplitDnsTest, NoResolvedMeansNothingIsChanged) {
  struct Case {
    const char* what;
    std::function<void(RecordingRunner&)> setUp;
  };
  // The first case fails in the runner itself, with no exit code; the other two run and exit with
  // 1, so only their output tells a missing resolver from a refusal.
  const std::vector<Case> cases = {
      {"resolvectl missing",
       [](RecordingRunner& r) { r.refuse("resolvectl", "exec: \"resolvectl\": executable file not found in $PATH"); }},
      {"no system bus", [](RecordingRunner& r) { r.answer("resolvectl", 1, "sd_bus_open_system: No such file or directory\n"); }},
      {"no resolved on the bus",
       [](RecordingRunner& r) {
         r.answer("resolvectl", 1,
                  "Failed to set domains: The name org.freedesktop.resolve1 was not provided by any .service files\n");
       }},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<RecordingRunner>();
    c.setUp(*runner);
    auto out = linuxSplitDns(runner)->apply("korvane0", "127.0.0.1:53");
    EXPECT_EQ(out.kind, Kind::kNoResolver) << c.what;
    // The domain command doubles as the probe: once it shows there is no resolver, neither the
    // later steps nor a revert is run.
    EXPECT_EQ(runner->lines(), std::vector<std::string>{"resolvectl domain korvane0 ~tsaly"}) << c.what;
  }
}

TEST(LinuxSplitDnsTest, AStepRefusedHalfwayIsTakenBackAndNamed) {
  auto runner = std::make_shared<RecordingRunner>();
  // The prefix "resolvectl dns" matches neither "resolvectl domain" nor "resolvectl
  // default-route", so the first two steps succeed and the third is refused.
  runner->answer("resolvectl dns", 1, "Failed to set DNS configuration: Access denied\n");
  auto out = linuxSplitDns(runner)->apply("korvane0", "127.0.0.1:53");
  EXPECT_EQ(out.kind, Kind::kFailed);
  EXPECT_EQ(out.detail, "resolvectl dns: Failed to set DNS configuration: Access denied");
  const std::vector<std::string> want = {
      "resolvectl domain korvane0 ~tsaly",
      "resolvectl default-route korvane0 false",
      "resolvectl dns korvane0 127.0.0.1",
      "resolvectl revert korvane0",
  };
  EXPECT_EQ(runner->lines(), want);
}

TEST(LinuxSplitDnsTest, NamesThatCouldBeReadAsOptionsNeverReachTheTool) {
  // Linux interface names hold at most 15 characters; the last name here has 21. remove has to
  // make the same check as apply, since it would put the name on a command line too.
  for (const char* adapter : {"", "-h", "korvane0 --help", "a-name-longer-than-15"}) {
    auto runner = std::make_shared<RecordingRunner>();
    auto dns = linuxSplitDns(runner);
    EXPECT_EQ(dns->apply(adapter, "127.0.0.1:53").kind, Kind::kFailed) << adapter;
    dns->remove(adapter);
    EXPECT_TRUE(runner->calls().empty()) << adapter;
  }
}

TEST(ShortDetailTest, FirstLineTrimmedAndCut) {
  EXPECT_EQ(shortDetail("  first line \r\nsecond"), "first line");
  EXPECT_EQ(shortDetail(""), "");
  // 200 characters are cut to 120, and the ellipsis comes on top of that limit.
  const std::string longText(200, 'x');
  EXPECT_EQ(shortDetail(longText), std::string(120, 'x') + "…");
  // Cut on a character, never inside one.
  std::string wide;
  // Each of these characters takes three bytes in UTF-8, so a limit counted in bytes would keep 40
  // of them instead of 120.
  for (int i = 0; i < 130; ++i) wide += "解";
  std::string want;
  for (int i = 0; i < 120; ++i) want += "解";
  EXPECT_EQ(shortDetail(wide), want + "…");
}

}  // namespace
}  // namespace korvane::wg
