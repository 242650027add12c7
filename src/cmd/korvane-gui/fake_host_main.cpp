// korvane-gui-fakehost.exe: the desktop program with the browser left out. The window is the
// real "webview" window; what the browser would be asked to do is written, one line each, to
// the file named by KORVANE_TEST_HOST_LOG, so the tests can see the options and the address.
#include <cstdio>
#include <fstream>
#include <mutex>

#include "cmd/korvane-gui/command_modes.h"
#include "cmd/korvane-gui/host.h"
#include "cmd/korvane-gui/startup.h"
#include "platform/system.h"

namespace {

using namespace korvane::gui;

void note(const std::string& line) {
  const std::string path = korvane::platform::envOrEmpty("KORVANE_TEST_HOST_LOG");
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << line << "\n";
}

class FakeHost final : public Host {
 public:
  explicit FakeHost(std::unique_ptr<HostWindow> window) : window_(std::move(window)) {}
  void setMinSize(int width, int height) override {
    note("min " + std::to_string(width) + "x" + std::to_string(height));
    window_->setMinSize(width, height);
  }
  HWND window() override { return window_->handle(); }
  void navigate(const std::string& url) override { note("navigate " + url); }
  void run() override { window_->run(); }
  void destroy() override {
    note("destroy");
    window_->destroy();
  }

 private:
  std::unique_ptr<HostWindow> window_;
};

std::unique_ptr<Host> makeFakeHost(const HostOptions& o) {
  note("create debug=" + std::to_string(o.debug) + " data=" + o.dataDir + " focus=" + std::to_string(o.keepFocus) +
       " title=" + o.title + " size=" + std::to_string(o.width) + "x" + std::to_string(o.height) +
       " icon=" + std::to_string(o.icon) + " center=" + std::to_string(o.center));
  auto window = HostWindow::create(o, {});
  if (!window) return nullptr;
  return std::make_unique<FakeHost>(std::move(window));
}

}  // namespace

int main(int argc, char** argv) {
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  const Mode mode = parseMode(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  runShell(&makeFakeHost, mode == Mode::Background);
  note("exit");
  std::fflush(nullptr);
  ::ExitProcess(0);
}
