#include "cmd/korvane-gui/sign_in_start.h"

#include "base/log.h"
#include "base/text.h"
#include "client/state.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/windows/win_util.h"

namespace korvane::gui {

using platform::windows_detail::narrow;
using platform::windows_detail::widen;

namespace {

std::optional<DWORD> readDword(HKEY root, const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (::RegGetValueW(root, kSettingsKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return value;
}

Status writeDword(const wchar_t* name, DWORD value) {
  const LSTATUS s = ::RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, name, REG_DWORD, &value, sizeof value);
  if (s != ERROR_SUCCESS) return err(platform::windows_detail::winError("write", narrow(name), static_cast<DWORD>(s)));
  return {};
}

Status schtasks(wg::CommandRunner& run, const std::vector<std::string>& args) {
  auto r = run.run("schtasks", args);
  auto failed = wg::runFailure("schtasks", r);
  if (!failed) return {};
  std::string_view output = r ? trimSpace(r->output) : std::string_view();
  if (!output.empty()) return err(std::string(output));
  return err(*failed);
}

std::string programPath() {
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return {};
  path.resize(n);
  return narrow(path);
}

}  // namespace

std::string signInTaskXml(const std::string& program, const std::string& user) {
  const std::string u = xmlEscaped(user);
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
         "  <RegistrationInfo>\r\n"
         "    <Description>Starts Tessaly in the notification area when you sign in.</Description>\r\n"
         "  </RegistrationInfo>\r\n"
         "  <Triggers>\r\n"
         "    <LogonTrigger>\r\n"
         "      <Enabled>true</Enabled>\r\n"
         "      <UserId>" + u + "</UserId>\r\n"
         "    </LogonTrigger>\r\n"
         "  </Triggers>\r\n"
         "  <Principals>\r\n"
         "    <Principal id=\"Author\">\r\n"
         "      <UserId>" + u + "</UserId>\r\n"
         "      <LogonType>InteractiveToken</LogonType>\r\n"
         "      <RunLevel>HighestAvailable</RunLevel>\r\n"
         "    </Principal>\r\n"
         "  </Principals>\r\n"
         "  <Settings>\r\n"
         "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n"
         "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\r\n"
         "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\r\n"
         "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\r\n"
         "    <Priority>4</Priority>\r\n"
         "    <Enabled>true</Enabled>\r\n"
         "  </Settings>\r\n"
         "  <Actions Context=\"Author\">\r\n"
         "    <Exec>\r\n"
         "      <Command>" + xmlEscaped(program) + "</Command>\r\n"
         "      <Arguments>" + kBackgroundSwitch + "</Arguments>\r\n"
         "    </Exec>\r\n"
         "  </Actions>\r\n"
         "</Task>\r\n";
}

std::vector<std::string> createTaskArgs(const std::string& xmlPath) {
  return {"/Create", "/TN", kSignInTaskName, "/XML", xmlPath, "/F"};
}

std::vector<std::string> deleteTaskArgs() { return {"/Delete", "/TN", kSignInTaskName, "/F"}; }

Status createSignInTask(wg::CommandRunner& run, const std::string& xml, const std::string& xmlPath) {
  const std::wstring wide = widen(xml);
  std::string bytes = "\xFF\xFE";
  for (wchar_t c : wide) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>((c >> 8) & 0xFF);
  }
  if (auto w = platform::writeFile(xmlPath, bytes, 0600); !w) return w;
  Status made = schtasks(run, createTaskArgs(xmlPath));
  (void)platform::removeFile(xmlPath);
  return made;
}

Status deleteSignInTask(wg::CommandRunner& run) { return schtasks(run, deleteTaskArgs()); }

bool startAtSignInWanted() {
  if (auto own = readDword(HKEY_CURRENT_USER, kStartAtSignInValue)) return *own != 0;
  if (auto preset = readDword(HKEY_LOCAL_MACHINE, kStartAtSignInValue)) return *preset != 0;
  return false;
}

Status setStartAtSignIn(bool on) { return writeDword(kStartAtSignInValue, on ? 1 : 0); }

std::string signedInUser() {
  wchar_t name[257] = {};
  DWORD size = 257;
  if (!::GetUserNameW(name, &size)) return {};
  const std::string domain = platform::envOrEmpty("USERDOMAIN");
  const std::string user = narrow(name);
  return domain.empty() ? user : domain + "\\" + user;
}

void applyStartAtSignIn(wg::CommandRunner& run) {
  // A preset that turns the start on becomes the user's own choice, so a later installer run
  // without the preset (an upgrade) does not take it away again.
  if (!readDword(HKEY_CURRENT_USER, kStartAtSignInValue) && readDword(HKEY_LOCAL_MACHINE, kStartAtSignInValue).value_or(0)) {
    if (Status s = setStartAtSignIn(true); !s) logLine("start at sign-in: keep the preset: " + s.error().message());
  }
  const bool made = readDword(HKEY_CURRENT_USER, kTaskMadeValue).value_or(0) != 0;
  if (!startAtSignInWanted()) {
    if (!made) return;
    // A task already gone (removed by hand, or by an uninstall) is what was wanted.
    if (Status s = deleteSignInTask(run); !s) logLine("start at sign-in: remove task: " + s.error().message());
    (void)writeDword(kTaskMadeValue, 0);
    logLine("start at sign-in: off");
    return;
  }
  const std::string program = programPath();
  const std::string dir = client::DefaultStateDir();
  if (program.empty() || !platform::makeDirs(dir, 0700)) {
    logLine("start at sign-in: no program path or data folder");
    return;
  }
  // Before the task exists, so a task made by a run that ended half way is still removed.
  (void)writeDword(kTaskMadeValue, 1);
  Status s = createSignInTask(run, signInTaskXml(program, signedInUser()), platform::joinPath(dir, "sign-in-task.xml"));
  if (!s) {
    logLine("start at sign-in: make task: " + s.error().message());
    return;
  }
  logLine("start at sign-in: on, task " + std::string(kSignInTaskName) + " starts " + program);
}

}  // namespace korvane::gui
