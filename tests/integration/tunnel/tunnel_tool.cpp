// The two sides of the tunnel's namespace test, driven line by line on standard input with one
// answer line per command ("ok ..." or "err <text>"):
//   tunnel_tool control <host>                    the control plane, listening on <host>
//   tunnel_tool node <dir> <endpoint-ip> <control-ip>
//                                                 one App with the system tunnel
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/testing/fake_control_plane.h"
#include "base/text.h"
#include "wg/userspace.h"

using namespace korvane;

namespace {

// An error text of several lines has to fit the one answer line a command gets, so its breaks
// become '|': "a\nb" is printed as "a|b".
std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = '|';
  }
  return s;
}

std::string answer(const Status& s) { return s ? "ok" : "err " + oneLine(s.error().message()); }

// Splits on runs of whitespace. A blank line gives no words, which both command loops skip without
// an answer, and an argument can be neither empty nor contain a space; that is why "-" stands for
// "none" in the commands.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Takes a comma-separated argument: "a,b" gives two entries, "-" an empty list.
std::vector<std::string> list(const std::string& w) { return w == "-" ? std::vector<std::string>{} : split(w, ","); }

// The control plane lives as long as this loop. Its URL goes out before any command is read, for a
// node's signin to use. Answers end in std::endl because its flush lets a driver on a pipe see
// each one before it sends the next command.
int control(const std::string& host) {
  app::testing::FakeControlPlane cp({}, host);
  std::cout << "ok " << cp.url() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    auto w = words(line);
    if (w.empty()) continue;
    // The word count is part of the match, so the indexes below stay in range; a known command
    // with the wrong number of arguments falls through to "unknown command".
    if (w[0] == "account" && w.size() == 3) {
      cp.addAccount(w[1], w[2]);
      std::cout << "ok " << cp.personalNetwork(w[1]) << std::endl;
    } else if (w[0] == "peer" && w.size() == 5) {  // peer <network> <name> <key> <endpoint>
      types::Peer p;
      p.Name = w[2];
      p.PublicKey = w[3];
      p.Endpoints = {w[4]};
      p.LastSeenAt = systemNow();
      // The id is printed because a later "remove" names the peer by it.
      std::string id = cp.addPeer(p, w[1]);
      std::cout << "ok " << id << " " << cp.device(id)->VirtualIP << std::endl;
    } else if (w[0] == "remove" && w.size() == 2) {
      cp.removePeer(w[1]);
      std::cout << "ok" << std::endl;
    } else if (w[0] == "quit") {
      std::cout << "ok" << std::endl;
      return 0;
    } else {
      std::cout << "err unknown command: " << line << std::endl;
    }
  }
  return 0;
}

int node(const std::string& dir, const std::string& endpointIP, const std::string& controlIP) {
  auto app = app::App::New(
      dir, nullptr, [endpointIP](int port) { return std::vector<std::string>{endpointIP + ":" + std::to_string(port)}; },
      nullptr, Duration::zero(), std::chrono::hours(1), false,
      [controlIP] { return std::vector<std::string>{controlIP}; });
  std::cout << "ok " << app->Snapshot().Phase << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    auto w = words(line);
    if (w.empty()) continue;
    if (w[0] == "signin" && w.size() == 4) {  // signin <url> <user> <password>
      // The command has the URL first, but the call takes it after the user and password.
      std::cout << answer(app->signIn("node", w[2], w[3], w[1], "", false)) << std::endl;
    } else if (w[0] == "connect") {
      std::cout << answer(app->Connect()) << std::endl;
    } else if (w[0] == "disconnect") {
      std::cout << answer(app->Disconnect()) << std::endl;
    } else if (w[0] == "refresh") {
      std::cout << answer(app->Refresh()) << std::endl;
    } else if (w[0] == "features" && w.size() == 4) {  // features <offer exit 0|1> <use exit|-> <subnets|->
      // Only "1" offers the exit; other text counts as no. "features 1 - a,b" offers it, uses none
      // and passes two subnets.
      std::string useExit = w[2] == "-" ? "" : w[2];
      std::cout << answer(app->SetFeatures(false, w[1] == "1", useExit, list(w[3]))) << std::endl;
    } else if (w[0] == "status") {
      // The state can be empty; its three fields then print as "-" so the later columns keep their
      // places.
      auto s = app->State();
      auto snap = app->Snapshot();
      std::cout << "ok " << snap.Phase << " " << (s ? s->VirtualIP : "-") << " " << (s ? s->DeviceID : "-") << " "
                << (s ? s->PublicKey : "-") << " " << app->Peers().size() << " "
                << (wg::TunnelRunning("") ? "running" : "stopped") << std::endl;
    } else if (w[0] == "counters") {
      auto t = wg::TunnelCounters();
      std::cout << "ok " << t.received << " " << t.sent << std::endl;
    } else if (w[0] == "quit") {
      std::cout << "ok" << std::endl;
      return 0;
    } else {
      std::cout << "err unknown command: " << line << std::endl;
    }
  }
  // End of input stops the node as "quit" does, with exit status 0 but no answer line.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "control") return control(args[1]);
  if (args.size() == 4 && args[0] == "node") return node(args[1], args[2], args[3]);
  // Usage goes to standard error, leaving standard output to the answers.
  std::cerr << "usage: tunnel_tool control <host> | node <dir> <endpoint-ip> <control-ip>\n";
  return 2;
}
