// korvane: the client on Linux. Opens the log, makes sure one instance runs per user, creates
// the connection controller with the system tunnel, runs its heartbeat and serves the control
// panel on a loopback port; prints the panel's address (and opens it with --open). SIGINT and
// SIGTERM end it: the heartbeat stops, the system resolver forgets the mesh responder, requests
// in progress get 2 seconds, and the tunnel is left as it is.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/control_url.h"
#include "app/snapshot.h"
#include "base/log.h"
#include "client/endpoint.h"
#include "client/state.h"
#include "cmd/korvane/instance.h"
#include "cmd/korvane/memory_tunnel.h"
#include "cmd/korvane/options.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "ui/app_file_drop.h"
#include "ui/handler.h"
#include "ui/offer_notice.h"
#include "ui/server.h"
#include "ui/tunnel_counters.h"

namespace {

using namespace korvane;

constexpr auto kShutdownLimit = std::chrono::seconds(2);

// The log goes to "gui.log" in the data folder (0600, appended, never rotated); standard error
// until then, or for the whole run when the file cannot be made.
void setupLog(const std::string& dir) {
  if (!platform::makeDirs(dir, 0700)) return;
  const std::string path = platform::joinPath(dir, "gui.log");
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    ::close(fd);
    return;
  }
  logToFile(f);
}

int fail(const std::string& message) {
  logLine("startup failed: " + message);
  std::cerr << "korvane: " << message << "\n";
  return 1;
}

int run(int argc, char** argv) {
  auto options = cmd::parseOptions(std::vector<std::string>(argv + 1, argv + argc),
                                   platform::envOrEmpty("KORVANE_CONTROL_URL"));
  if (!options) {
    std::cerr << "korvane: " << options.error().message() << "\n" << cmd::kUsage;
    return 2;
  }
  if (options->help) {
    std::cout << cmd::kUsage;
    return 0;
  }

  // Signals are taken by the start-up thread alone: every thread started below inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const std::string dir = client::DefaultStateDir();
  setupLog(dir);
  logLine(std::string("Korvane GUI ") + app::kVersion + " starting");

  auto lock = cmd::InstanceLock::acquire(dir);
  if (!lock) return fail(lock.error().message());
  if (!lock->has_value()) {
    auto address = cmd::readPublishedAddress(dir, std::chrono::seconds(3));
    if (!address) {
      std::cerr << "korvane: already running; " << address.error().message() << "\n";
      return 0;
    }
    std::cout << "korvane is already running; its panel is at " << *address << "\n";
    return 0;
  }

  std::shared_ptr<app::Tunnel> tunnel;
  app::DiscoverFunc discover;
  app::ControlIPsFunc controlIPs;
  if (options->memoryTunnel) {
    // Development: nothing is configured on the system and nothing outside this machine is asked.
    tunnel = std::make_shared<cmd::MemoryTunnel>();
    discover = [](int port) { return client::DiscoverLocalEndpoints(port); };
    controlIPs = [] { return std::vector<std::string>{}; };
  }
  auto controller = app::App::New(dir, tunnel, discover, {}, Duration::zero(), Duration::zero(),
                                  options->memoryTunnel, controlIPs);
  // An offer waits for an answer in the panel, which may not be open: the desktop tells of it.
  controller->SetFileOfferNotice(ui::desktopOfferNotice());

  std::atomic<bool> heartbeatDone{false};
  std::jthread heartbeat([&](std::stop_token stop) {
    controller->Run(stop);
    heartbeatDone = true;
  });

  auto token = ui::NewToken();
  if (!token) return fail(token.error().message());
  ui::PanelServer server;
  auto port = server.listen();
  if (!port) return fail(port.error().message());

  std::atomic<bool> quit{false};
  ui::Hooks hooks;
  hooks.Quit = [&quit] { quit = true; };
  ui::PanelOptions panel;
  panel.controlURL = options->controlURL.empty() ? app::builtinControlURL() : options->controlURL;
  panel.files = ui::appFileDrop(controller);
  if (!options->memoryTunnel) {
    panel.counters = ui::tunnelCounters();
    panel.paths = ui::tunnelPaths();
  }
  auto handler = std::make_shared<ui::Handler>(controller, *token, hooks, *port, panel);
  server.serve(handler, [](const Error& e) { logLine("ui server: " + e.message()); });

  const std::string address = "http://" + server.address() + "/ui/" + *token + "/";
  logLine("panel ready, local ui on " + server.address());
  if (auto st = (*lock)->publishAddress(address); !st) logLine("panel address file: " + st.error().message());
  std::cout << "Tessaly panel: " << address << std::endl;
  if (options->open) {
    if (auto st = ui::openBrowser(address); !st) {
      logLine("open browser: " + st.error().message());
      std::cerr << "korvane: could not open the browser; open the address above by hand\n";
    }
  }

  // Wait for a stop signal or the panel's quit.
  const timespec slice{0, 200 * 1000 * 1000};
  while (!quit) {
    const int sig = sigtimedwait(&stopSignals, nullptr, &slice);
    if (sig == SIGINT || sig == SIGTERM) {
      logLine(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
      break;
    }
  }

  // The tunnel is left as it is: it ends with the process. The system resolver is told first, so
  // it does not keep asking a responder that is about to go.
  heartbeat.request_stop();
  controller->Quit();
  const bool served = server.shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownLimit));
  (*lock)->withdrawAddress();
  if (!served) logLine("ui server: requests still running after 2 seconds");
  const auto end = std::chrono::steady_clock::now() + kShutdownLimit;
  while (!heartbeatDone && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  logLine("stopped");
  if (!served || !heartbeatDone) {
    // A request or a refresh is still talking to the network: do not wait for it.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
