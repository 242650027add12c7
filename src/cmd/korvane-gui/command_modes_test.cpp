// The program's switches: the installer's quit and clean-up, and the start at sign-in with its
// scheduled task, the command lines they run recorded byte for byte; the task also goes through
// the real task scheduler of the system the test runs on.
#include "cmd/korvane-gui/command_modes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "base/log.h"
#include "cmd/korvane-gui/sign_in_start.h"
#include "cmd/korvane-gui/testing_files.h"
#include "cmd/korvane-gui/testing_shell.h"
#include "cmd/korvane-gui/tray.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/test_temp_dir.h"
#include "platform/tool.h"
#include "platform/windows/win_util.h"
#include "wg/recording_runner.h"
#include "wg/split_dns.h"

namespace korvane::gui {
namespace {

using platform::windows_detail::narrow;
using platform::windows_detail::widen;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;
using wg::testing::RecordingRunner;

// The log shows a tool's full path while the recorded calls keep its bare name, so only the
// expected log lines use this.
std::string system32(const std::string& tool) { return platform::systemToolPath(tool); }

// Reads the task definition while schtasks "runs", as the real one reads it then.
class ReadingRunner final : public wg::CommandRunner {
 public:
  Result<platform::ProcessResult> run(const std::string& tool, const Args& args) override {
    // In "/Create /TN Tessaly /XML path /F" the path is args[4]; the size check guards that index
    // and passes over "/Delete /TN Tessaly /F", which has four arguments. The read must happen
    // inside this call, because createSignInTask removes the file before it returns.
    if (tool == "schtasks" && args.size() > 4 && args[3] == "/XML") seen = testing::readAll(args[4]);
    return inner.run(tool, args);
  }
  RecordingRunner inner;
  std::string seen;
};

// Starts with the byte order mark, then writes each 16-bit unit low byte first: "<" (0x3C) becomes
// 3C 00. wchar_t is one UTF-16 unit on Windows, so a surrogate pair comes out as two units.
std::string utf16le(const std::string& text) {
  std::string bytes = "\xFF\xFE";
  for (wchar_t c : widen(text)) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>((c >> 8) & 0xFF);
  }
  return bytes;
}

// The result is ignored, as the value is often not there to delete.
void clearSetting(HKEY root, const wchar_t* name) { ::RegDeleteKeyValueW(root, kSettingsKey, name); }
void putSetting(HKEY root, const wchar_t* name, DWORD value) {
  // A failed ASSERT leaves only this helper; the calling test carries on and is marked as failed.
  // Writing under HKEY_LOCAL_MACHINE normally needs administrator rights.
  ASSERT_EQ(::RegSetKeyValueW(root, kSettingsKey, name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
}

// Gives each test its own data folder and no stored sign-in settings. The settings are real
// registry values shared by the whole machine or user, so two of these tests must not run at the
// same time.
class SwitchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setEnv("KORVANE_STATE_DIR", dir_.file("data"));
    // Cleared before the test as well as after it, since a run that was killed never reached
    // TearDown.
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) clearSetting(root, kStartAtSignInValue);
    clearSetting(HKEY_CURRENT_USER, kTaskMadeValue);
  }
  void TearDown() override {
    // Needed when a body throws inside logOf: the log would otherwise keep pointing at that test's
    // file.
    logToFile(nullptr);
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) clearSetting(root, kStartAtSignInValue);
    clearSetting(HKEY_CURRENT_USER, kTaskMadeValue);
    platform::setEnv("KORVANE_STATE_DIR", std::nullopt);
  }
  // Log lines written while `body` runs.
  std::string logOf(const std::function<void()>& body) {
    const std::string path = dir_.file("test.log");
    // Binary mode keeps line feeds as they are written, and "w" empties the file, so a second
    // logOf in one test sees only its own lines.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    logToFile(f);
    body();
    // The log lets go of the file before it is closed, so no later line is written to a closed
    // FILE. Closing then flushes the buffer, which is why reading comes last.
    logToFile(nullptr);
    std::fclose(f);
    return testing::readAll(path);
  }

  platform::testing::TempDir dir_;
};

TEST(ModeTest, TheFirstArgumentChoosesAndAnythingElseIsTheDesktopProgram) {
  // Matching is exact and case-sensitive: "--CLEANUP" and "=yes" open the desktop program. With
  // "--quit --cleanup" the second switch has no effect.
  const std::vector<std::pair<Args, Mode>> cases = {
      {{}, Mode::Desktop},
      {{"--background"}, Mode::Background},
      {{"--quit"}, Mode::Quit},
      {{"--cleanup"}, Mode::Cleanup},
      {{"--start-at-sign-in=on"}, Mode::StartAtSignInOn},
      {{"--start-at-sign-in=off"}, Mode::StartAtSignInOff},
      {{"--start-at-sign-in=yes"}, Mode::Desktop},
      {{"--CLEANUP"}, Mode::Desktop},
      {{"C:\\Users\\me\\Downloads\\a file.txt"}, Mode::Desktop},
      {{"--quit", "--cleanup"}, Mode::Quit},
  };
  for (const auto& [args, mode] : cases) {
    // front() on an empty vector is undefined, hence the separate text for no arguments.
    EXPECT_EQ(parseMode(args), mode) << (args.empty() ? "(none)" : args.front());
  }
}

TEST(SignInTaskTest, TheDefinitionStartsThisProgramForThisUserWithoutLimits) {
  // The path and the user name contain &, <, > and an apostrophe. The first two would break the
  // XML if written unescaped.
  const std::string xml = signInTaskXml("C:\\Program Files\\R&D <Tessaly>\\Tessaly.exe", "PC\\O'Brien");
  // Several parts span lines, so they also pin the CRLF line ends, the indentation and which
  // element follows which. PT0S is a duration of zero, which the scheduler takes as no time limit;
  // without it a program that stays open for days would be stopped.
  for (const char* part : {
           "<LogonTrigger>\r\n      <Enabled>true</Enabled>\r\n      <UserId>PC\\O&apos;Brien</UserId>",
           "<UserId>PC\\O&apos;Brien</UserId>\r\n      <LogonType>InteractiveToken</LogonType>\r\n"
           "      <RunLevel>HighestAvailable</RunLevel>",
           "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
           "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>",
           "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>",
           "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>",
           "<Priority>4</Priority>",
           "<Command>C:\\Program Files\\R&amp;D &lt;Tessaly&gt;\\Tessaly.exe</Command>\r\n"
           "      <Arguments>--background</Arguments>",
       }) {
    EXPECT_THAT(xml, HasSubstr(part));
  }
  // The declared encoding must agree with the bytes createSignInTask writes, which the next test
  // compares with utf16le.
  EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Task version=\"1.2\""));
}

TEST_F(SwitchesTest, TheTaskIsMadeFromAUtf16FileThatDoesNotStay) {
  // Made here so that the test does not rest on createSignInTask creating the folder for its file.
  ASSERT_TRUE(platform::makeDirs(dir_.file("data"), 0700));
  const std::string xmlPath = dir_.file("data\\sign-in-task.xml");
  ReadingRunner run;
  const std::string xml = signInTaskXml("C:\\Program Files\\Tessaly\\Tessaly.exe", "PC\\me");
  ASSERT_TRUE(createSignInTask(run, xml, xmlPath));
  ASSERT_EQ(run.inner.calls().size(), 1u);
  EXPECT_EQ(run.inner.calls()[0].tool, "schtasks");
  // /F replaces a task of the same name without asking; without it schtasks would prompt when one
  // exists.
  EXPECT_EQ(run.inner.calls()[0].args, (Args{"/Create", "/TN", "Tessaly", "/XML", xmlPath, "/F"}));
  // Compares the bytes as they were during the call; by now the file itself is gone.
  EXPECT_EQ(run.seen, utf16le(xml));
  EXPECT_EQ(::GetFileAttributesW(widen(xmlPath).c_str()), INVALID_FILE_ATTRIBUTES);

  // What the scheduler says on failure is the error; the file still goes.
  RecordingRunner refusing;
  // The tool starts but ends with status 1. Its output becomes the error message with the line end
  // cut off, as the comparison below shows.
  refusing.answer("schtasks", 1, "ERROR: Access is denied.\r\n");
  Status s = createSignInTask(refusing, xml, xmlPath);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "ERROR: Access is denied.");
  EXPECT_EQ(::GetFileAttributesW(widen(xmlPath).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(SwitchesTest, TheUsersOwnChoiceWinsOverThePresetAndBothDefaultToOff) {
  struct Case {
    // A missing value and 0 mean different things: with a preset of 1, no own value gives on,
    // while an own 0 gives off.
    std::optional<DWORD> own, preset;
    bool wanted;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false}, {std::nullopt, 1, true}, {std::nullopt, 0, false},
      {0, 1, false},                       {1, 0, true},            {1, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Both values go first, because a case without a value writes nothing and would otherwise see
    // the one left by the case before.
    clearSetting(HKEY_CURRENT_USER, kStartAtSignInValue);
    clearSetting(HKEY_LOCAL_MACHINE, kStartAtSignInValue);
    if (c.own) putSetting(HKEY_CURRENT_USER, kStartAtSignInValue, *c.own);
    if (c.preset) putSetting(HKEY_LOCAL_MACHINE, kStartAtSignInValue, *c.preset);
    EXPECT_EQ(startAtSignInWanted(), c.wanted) << "own " << (c.own ? int(*c.own) : -1) << " preset "
                                               << (c.preset ? int(*c.preset) : -1);
  }
  // The last case left the user's value at 1 and no preset, so off and then on again can only come
  // from setStartAtSignIn.
  ASSERT_TRUE(setStartAtSignIn(false));
  EXPECT_FALSE(startAtSignInWanted());
  ASSERT_TRUE(setStartAtSignIn(true));
  EXPECT_TRUE(startAtSignInWanted());
}

TEST_F(SwitchesTest, TheTaskFollowsTheChoiceAndIsRemovedOnceWhenTurnedOff) {
  RecordingRunner run;
  applyStartAtSignIn(run);
  EXPECT_TRUE(run.calls().empty()) << "off by default, and no task was ever made: nothing runs";

  ASSERT_TRUE(setStartAtSignIn(true));
  const std::string log = logOf([&] { applyStartAtSignIn(run); });
  ASSERT_EQ(run.calls().size(), 1u);
  EXPECT_EQ(run.calls()[0].args,
            (Args{"/Create", "/TN", "Tessaly", "/XML", platform::joinPath(dir_.file("data"), "sign-in-task.xml"), "/F"}));
  // The task starts the running executable, which here is the test program. n is the length
  // without the terminator, so only that part of the buffer is converted.
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  EXPECT_THAT(log, HasSubstr("start at sign-in: on, task Tessaly starts " + narrow(std::wstring_view(self, n))));

  run.clear();
  ASSERT_TRUE(setStartAtSignIn(false));
  // The first call deletes the task made above and the second finds nothing left to do, so one
  // recorded call is expected for the two.
  applyStartAtSignIn(run);
  applyStartAtSignIn(run);
  ASSERT_EQ(run.calls().size(), 1u) << "removed at the first start after turning it off, not at every start";
  EXPECT_EQ(run.calls()[0].args, (Args{"/Delete", "/TN", "Tessaly", "/F"}));
}

TEST_F(SwitchesTest, APresetThatTurnsItOnOutlivesAnInstallerRunWithoutIt) {
  RecordingRunner run;
  putSetting(HKEY_LOCAL_MACHINE, kStartAtSignInValue, 1);
  // This first start has to leave something behind that counts as the user's own choice: with no
  // such choice, the preset of 0 written next would mean off, as the table in the earlier test
  // shows.
  applyStartAtSignIn(run);
  ASSERT_EQ(run.calls().size(), 1u);
  EXPECT_EQ(run.calls()[0].args[0], "/Create");
  // An upgrade without the preset writes it as off; the user's start stays on.
  putSetting(HKEY_LOCAL_MACHINE, kStartAtSignInValue, 0);
  run.clear();
  applyStartAtSignIn(run);
  ASSERT_EQ(run.calls().size(), 1u);
  EXPECT_EQ(run.calls()[0].args[0], "/Create");
  // The user's own "off" wins over a preset that says on.
  ASSERT_TRUE(setStartAtSignIn(false));
  putSetting(HKEY_LOCAL_MACHINE, kStartAtSignInValue, 1);
  run.clear();
  applyStartAtSignIn(run);
  ASSERT_EQ(run.calls().size(), 1u);
  EXPECT_EQ(run.calls()[0].args, (Args{"/Delete", "/TN", "Tessaly", "/F"}));
  run.clear();
  // The removal is not repeated, although the preset still says on.
  applyStartAtSignIn(run);
  EXPECT_TRUE(run.calls().empty());
}

// The system's own scheduler takes the definition and lets it go again.
TEST_F(SwitchesTest, TheSystemSchedulerTakesTheTaskAndRemovesIt) {
  ASSERT_TRUE(platform::makeDirs(dir_.file("data"), 0700));
  // Runs the real schtasks. The task name is fixed, so a task called Tessaly on this machine is
  // replaced and then deleted by this test.
  auto run = wg::systemRunner();
  // The scheduler must be able to resolve the user, so the signed-in one is used here instead of
  // an invented name.
  const std::string xml = signInTaskXml("C:\\Program Files\\Tessaly\\Tessaly.exe", signedInUser());
  Status made = createSignInTask(*run, xml, dir_.file("data\\sign-in-task.xml"));
  ASSERT_TRUE(made) << made.error().message();
  wchar_t windows[MAX_PATH];
  const UINT n = ::GetWindowsDirectoryW(windows, MAX_PATH);
  // The scheduler keeps each task as a file below System32\Tasks. Looking for that file avoids
  // reading schtasks output, whose language varies between systems.
  const std::wstring stored = std::wstring(windows, n) + L"\\System32\\Tasks\\Tessaly";
  EXPECT_NE(::GetFileAttributesW(stored.c_str()), INVALID_FILE_ATTRIBUTES) << narrow(stored);
  Status removed = deleteSignInTask(*run);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(::GetFileAttributesW(stored.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(deleteSignInTask(*run)) << "a task that is not there is an error the clean-up reports";
}

TEST_F(SwitchesTest, CleanUpRunsEveryStepWhateverFailsAndLogsTheExactCommandLines) {
  auto recording = std::make_shared<RecordingRunner>();
  // Two kinds of failure: schtasks runs and ends with status 1, while netsh cannot be started at
  // all. Neither may stop the steps that follow.
  recording->answer("schtasks", 1, "ERROR: The system cannot find the file specified.\r\n");
  recording->refuse("netsh", "netsh: not startable");
  auto run = loggingRunner(recording, "clean-up runs: ");
  // Starts at a value runCleanup cannot return, so a body that never ran is not taken for zero
  // failures.
  int failed = -1;
  const std::string log = logOf([&] { failed = runCleanup(*run, cleanupSteps()); });

  std::vector<std::pair<std::string, Args>> calls;
  for (const auto& c : recording->calls()) calls.emplace_back(c.tool, c.args);
  // Four commands for five steps, as the adapter step runs no tool. The order is that of
  // cleanupSteps.
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, Args>>{
                       {"schtasks", {"/Delete", "/TN", "Tessaly", "/F"}},
                       {"netsh", {"advfirewall", "firewall", "delete", "rule", "name=Tessaly"}},
                       {"powershell",
                        {"-NoProfile", "-NonInteractive", "-Command",
                         "Remove-NetNat -Name 't-saly' -Confirm:$false -ErrorAction SilentlyContinue"}},
                       {"powershell", {"-NoProfile", "-NonInteractive", "-Command", wg::nrptRemoveCommand()}},
                   }));
  // The adapter step loads wintun.dll, which is not beside this test: it fails and says so.
  EXPECT_EQ(failed, 3);
  std::vector<std::string> got;
  for (const std::string& line : [&] {
         std::vector<std::string> out;
         std::size_t at = 0;
         while (at < log.size()) {
           std::size_t end = log.find('\n', at);
           // Text after the last line feed still counts as a line. Setting at to end + 1 then ends
           // the loop, and a log that ends in a line feed yields no empty last entry.
           if (end == std::string::npos) end = log.size();
           out.push_back(log.substr(at, end - at));
           at = end + 1;
         }
         return out;
       }()) {
    // Shorter lines are kept whole, since substr throws when it starts past the end.
    got.push_back(line.size() > 20 ? line.substr(20) : line);  // after "yyyy/mm/dd hh:mm:ss "
  }
  // Four commands give two lines each, the command and its outcome, and the adapter step gives
  // one. This is an ASSERT because the checks below index up to got[8].
  ASSERT_EQ(got.size(), 9u) << log;
  EXPECT_EQ(got[0], "clean-up runs: " + system32("schtasks") + " /Delete /TN Tessaly /F");
  EXPECT_EQ(got[1], "clean-up: task Tessaly: ERROR: The system cannot find the file specified.");
  EXPECT_EQ(got[2], "clean-up runs: " + system32("netsh") + " advfirewall firewall delete rule name=Tessaly");
  EXPECT_EQ(got[3], "clean-up: firewall rule Tessaly: netsh: not startable");
  // The argument with spaces is in quotes here but not in the recorded call: quoting belongs to
  // the command line, not to the argument.
  EXPECT_EQ(got[4], "clean-up runs: " + system32("powershell") +
                        " -NoProfile -NonInteractive -Command \"Remove-NetNat -Name 't-saly' -Confirm:$false "
                        "-ErrorAction SilentlyContinue\"");
  EXPECT_EQ(got[5], "clean-up: NAT t-saly: removed");
  EXPECT_EQ(got[6], "clean-up runs: " + system32("powershell") + " -NoProfile -NonInteractive -Command \"" +
                        wg::nrptRemoveCommand() + "\"");
  EXPECT_EQ(got[7], "clean-up: NRPT rules for .tsaly: removed");
  EXPECT_THAT(got[8], ::testing::StartsWith("clean-up: adapter korvane0: 无法加载 wintun.dll。"));
}

TEST(QuitTest, TheRunningWindowIsAskedThroughItsTrayMenusQuit) {
  testing::RecordingShell shell;
  // The replacement stays in force for the whole process until it is changed again, so it has to
  // be taken back before the local object it points to is gone.
  setShellCalls(&shell);
  shell.foundWindow = reinterpret_cast<HWND>(0x2a);
  shell.windowProcess = ::GetCurrentProcessId();  // never ends while the test waits
  EXPECT_FALSE(quitRunning(std::chrono::milliseconds(50)));
  // 273 is 0x0111, WM_COMMAND, and 1004 is the menu command it carries. The message is posted, not
  // sent, so quitRunning does not hang on a window that fails to answer.
  EXPECT_THAT(shell.calls(), ElementsAre("FindWindowW webview Tessaly", "GetWindowThreadProcessId 0x2a",
                                         "PostMessageW 0x2a 273 1004 0"));

  testing::RecordingShell nobody;
  setShellCalls(&nobody);
  // Far more misses than the search makes attempts, so no window is ever found.
  nobody.findMissesBeforeHit = 1000;
  EXPECT_TRUE(quitRunning(std::chrono::milliseconds(50))) << "nothing running: nothing to wait for";
  // Fixes the length of the whole search. A change to how often it looks for the window has to
  // change this number too.
  EXPECT_EQ(nobody.calls().size(), 15u);
  setShellCalls(nullptr);
}

}  // namespace
}  // namespace korvane::gui
