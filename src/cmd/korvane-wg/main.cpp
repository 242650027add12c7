// korvane-wg [-f|--foreground] INTERFACE-NAME
// Runs the engine on a new Linux TUN device of that name and serves its configuration at
// /var/run/wireguard/INTERFACE-NAME.sock for the wg tool. Stays in the foreground; SIGINT or
// SIGTERM, deleting the socket file or deleting the interface ends it and removes the socket.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/log.h"
#include "engine/engine.h"
#include "uapi_server.h"

using namespace korvane;

int main(int argc, char** argv) {
  std::string name;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-f" || a == "--foreground") continue;
    if (!name.empty() || a.empty() || a[0] == '-') {
      std::fprintf(stderr, "usage: %s [-f|--foreground] INTERFACE-NAME\n", argv[0]);
      return 2;
    }
    name = a;
  }
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    std::fprintf(stderr, "usage: %s [-f|--foreground] INTERFACE-NAME\n", argv[0]);
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "korvane-wg: must run as root\n");
    return 1;
  }
  // Signals are taken from a signalfd by the serving loop, so every thread blocks them.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto tun = engine::createTun(name, 1280);
  if (!tun) {
    logLine("t-saly " + tun.error().message());
    return 1;
  }
  engine::EngineOptions options;
  // The interface deleted under us ends the program like a signal would.
  options.onDeviceGone = [] { ::kill(::getpid(), SIGTERM); };
  auto eng = engine::Engine::create(*tun, options);
  if (auto s = eng->up(); !s) {
    logLine("t-saly " + s.error().message());
    eng->close();
    return 1;
  }
  auto server = wgcmd::UapiServer::listen("/var/run/wireguard", (*tun)->name());
  if (!server) {
    logLine("t-saly " + server.error().message());
    eng->close();
    return 1;
  }
  (*server)->serve(*eng);
  server->reset();
  eng->close();
  (*tun)->close();
  return 0;
}
