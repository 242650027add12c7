#include "cmd/korvane-gui/startup.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <memory>
#include <stop_token>
#include <thread>

#include "app/app.h"
#include "base/log.h"
#include "client/state.h"
#include "cmd/korvane-gui/sign_in_start.h"
#include "cmd/korvane-gui/tray.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/windows/fs_acl.h"
#include "platform/windows/win_util.h"
#include "ui/app_file_drop.h"
#include "ui/handler.h"
#include "ui/offer_notice.h"
#include "ui/server.h"
#include "ui/tunnel_counters.h"
#include "wg/command_runner.h"

namespace korvane::gui {

using platform::windows_detail::widen;

namespace {

constexpr int kWindowWidth = 420;
constexpr int kWindowHeight = 740;
constexpr int kMinWidth = 380;
constexpr int kMinHeight = 620;
constexpr int kIconResource = 1;
constexpr int kFindTries = 15;
constexpr auto kFindPause = std::chrono::milliseconds(200);

std::string dataDir() { return client::DefaultStateDir(); }

// Opened for appending and shared, so a second start can add its line while the first runs.
std::FILE* openLogFile(const std::string& path) {
  auto sd = platform::windows_detail::securityForMode(0600, false);
  if (!sd) return nullptr;
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->descriptor(), FALSE};
  // With append access and no general write access, the system puts each write at the end of the
  // file, so two processes do not overwrite each other. The security attributes matter only when
  // the file is created; an existing file keeps its own permissions.
  HANDLE h = ::CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  // On success the descriptor owns the handle, and _fdopen then passes the descriptor to the FILE.
  // Each failure path therefore closes just the latest owner; closing the handle as well after
  // _close would close it twice.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY | _O_WRONLY);
  if (fd < 0) {
    ::CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = ::_fdopen(fd, "ab");
  if (!f) ::_close(fd);
  return f;
}

}  // namespace

std::string logPath() { return platform::joinPath(dataDir(), "gui.log"); }

void setupLog() {
  if (!platform::makeDirs(dataDir(), 0700)) return;
  std::FILE* f = openLogFile(logPath());
  if (!f) return;
  logToFile(f);  // kept open for the rest of the run
}

bool acquireInstance() {
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, kMutexName);
  // Read straight after the creation, before another call can overwrite it. An existing mutex
  // still gives a valid handle, so only this code tells the two cases apart.
  const DWORD error = ::GetLastError();
  if (mutex && error != ERROR_ALREADY_EXISTS) return true;  // held until the process ends
  // The extra handle must go, or this process would keep the name alive after the first instance
  // ends. A mutex that could not be created at all also counts as already running.
  if (mutex) ::CloseHandle(mutex);
  return false;
}

void signalExisting() {
  const std::wstring title = widen(kTitle);
  for (int i = 0; i < kFindTries; ++i) {
    // Hidden windows are found too: a first instance in the tray comes back.
    if (HWND window = shell().FindWindowW(kWindowClass, title.c_str())) {
      // Restoring comes first, because SetForegroundWindow does not bring back a hidden or
      // minimised window by itself.
      shell().ShowWindow(window, SW_RESTORE);
      shell().SetForegroundWindow(window);
      return;
    }
    std::this_thread::sleep_for(kFindPause);  // the first instance may still be starting
  }
  shell().MessageBoxW(nullptr, widen(kAlreadyRunning).c_str(), title.c_str(), MB_ICONINFORMATION | MB_OK);
}

void failBox(const Error& error) {
  // Logged before the box opens, since the box blocks until the user closes it.
  logLine("startup failed: " + error.message());
  const std::string text = error.message() + "\n\n日志：" + logPath();
  shell().MessageBoxW(nullptr, widen(text).c_str(), widen(kTitle).c_str(), MB_ICONERROR | MB_OK);
}

bool debugSwitch() { return platform::envOrEmpty("KORVANE_GUI_DEBUG") == "1"; }

int runShell(const HostFactory& makeHost, bool background) {
  setupLog();
  logLine(std::string("Korvane GUI ") + kVersion + " starting");
  if (!acquireInstance()) {
    // At sign-in the first instance was started by hand already: leave its window as it is.
    if (!background) signalExisting();
    return 0;
  }
  // The scheduled start follows the user's choice; schtasks is slow, so off the window's way.
  auto signIn = std::make_unique<std::jthread>([] { applyStartAtSignIn(*wg::systemRunner()); });

  // The heartbeat runs until the window's loop ends. Its task and the panel server's are not
  // waited for past the exit's limits: the process ends right after, as the tunnel does.
  std::shared_ptr<app::App> app = app::App::New("", nullptr, {}, {}, {}, {}, false);
  setApp(trayAppFor(app));
  auto heartbeat = std::make_unique<std::jthread>([app](std::stop_token stop) { app->Run(stop); });
  auto abandon = [&](auto& owned) { (void)owned.release(); };

  auto token = ui::NewToken();
  if (!token) {
    failBox(token.error());
    heartbeat->request_stop();
    abandon(heartbeat);
    abandon(signIn);
    return 0;
  }
  auto server = std::make_unique<ui::PanelServer>();
  auto port = server->listen();
  if (!port) {
    failBox(port.error());
    heartbeat->request_stop();
    abandon(heartbeat);
    abandon(signIn);
    return 0;
  }
  ui::PanelOptions panel;
  panel.counters = ui::tunnelCounters();
  panel.paths = ui::tunnelPaths();
  panel.files = ui::appFileDrop(app);
  auto handler = std::make_shared<ui::Handler>(app, *token, ui::Hooks{&hideWindow, &requestQuit}, *port, panel);
  server->serve(handler, [](const Error& e) { logLine("ui server: " + e.message()); });

  HostOptions options;
  options.dataDir = platform::joinPath(dataDir(), "webview2");
  if (auto made = platform::makeDirs(options.dataDir, 0700); !made) {
    logLine("webview data dir: " + made.error().message());
  }
  options.debug = debugSwitch();
  options.keepFocus = true;
  options.title = kTitle;
  options.width = kWindowWidth;
  options.height = kWindowHeight;
  options.icon = kIconResource;
  options.center = true;
  std::unique_ptr<Host> host = makeHost(options);
  if (!host) {
    failBox(Error(kNoWindow));
    heartbeat->request_stop();
    abandon(heartbeat);
    abandon(signIn);
    if (!server->shutdown(std::chrono::milliseconds(0))) abandon(server);
    return 0;
  }
  host->setMinSize(kMinWidth, kMinHeight);
  if (background) shell().ShowWindow(host->window(), SW_HIDE);  // no balloon: nobody closed it

  setMainWindow(host->window());
  subclass(host->window());
  addTray(host->window());

  const std::string address = server->address();
  logLine("window ready, local ui on " + address);  // never the token: the log is not secret
  const std::string page = "http://" + address + "/ui/" + *token + "/";
  // An offer waits for an answer in the file view, which nobody sees while the window is hidden.
  setOpenFilesView([h = host.get(), page] { h->navigate(page + "#" + kFilesView); });
  app->SetFileOfferNotice([](const xfer::Item& offer) {
    logLine(ui::offerLogLine(offer));
    const ui::OfferNotice notice = ui::offerNotice(offer, kOfferAction);
    notifyOffer(notice.title, notice.text);
  });
  host->navigate(page);
  host->run();
  app->SetFileOfferNotice({});
  setOpenFilesView({});

  heartbeat->request_stop();
  // The NRPT rule outlives the process, unlike the adapter: it goes before the program does.
  app->Quit();
  abandon(heartbeat);
  if (!server->shutdown(kHttpShutdownLimit)) abandon(server);
  removeTray();
  host->destroy();
  abandon(signIn);
  return 0;
}

}  // namespace korvane::gui
