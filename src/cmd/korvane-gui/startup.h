// The program's start-up and exit: the log, the one-instance rule, the last-resort error box,
// and the order in which the controller, the panel server, the window and the tray are made
// and taken down. Runs on the program's first thread.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "cmd/korvane-gui/host.h"

namespace korvane::gui {

inline constexpr const char* kVersion = "0.7.0";
inline constexpr const wchar_t* kMutexName = L"Local\\KorvaneGUI";
inline constexpr const char* kTitle = "Tessaly";
inline constexpr const char* kNoWindow = "未能创建窗口。请安装 Microsoft Edge WebView2 运行时后重试";
inline constexpr const char* kAlreadyRunning = "Tessaly 已在运行。请从任务栏或系统托盘打开原来的窗口。";
inline constexpr std::chrono::seconds kHttpShutdownLimit{2};

// The full path of "gui.log" in the data folder.
std::string logPath();
// Sends the log to "gui.log" in the data folder (made 0700, the file 0600, appended to); on any
// failure the log stays on standard error.
void setupLog();
// True for the first instance of this log-on; its mutex stays open until the process ends.
bool acquireInstance();
// Brings the first instance's window forward, waiting about 3 seconds for it to appear; tells
// the user in a message box when it never does.
void signalExisting();
// Logs the error and shows it with the log's path in an error box; returns when it is closed.
void failBox(const Error& error);
// The page's developer tools: on only when KORVANE_GUI_DEBUG is exactly "1".
bool debugSwitch();

// Steps of the whole run, from the log to the end of the message loop and the exit after it.
// The window comes from `makeHost`. In the background (the start at sign-in) the window starts
// hidden in the tray, and a second instance ends without bringing the first one forward.
// Returns the process's exit status (always 0).
int runShell(const HostFactory& makeHost, bool background = false);

}  // namespace korvane::gui
