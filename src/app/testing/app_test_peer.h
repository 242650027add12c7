// Reaches the App's internal steps from tests, so each can be checked on its own.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/app.h"

namespace korvane::app {

class AppTestPeer {
 public:
  static void publish(App& app) { app.publish(); }
  static Error fail(App& app, const std::string& message) { return app.fail(message); }
  // Before the first use of the file drop.
  static void setFileOptions(App& app, const xfer::Options& options) {
    std::lock_guard lock(app.mu_);
    app.filesOptions_ = options;
  }
  // The raw peer list as if the control plane had sent it, texts the control plane would not send
  // (invalid UTF-8) included.
  static void setPeers(App& app, std::vector<types::Peer> peers) {
    std::lock_guard lock(app.mu_);
    app.peers_ = App::peerList(std::move(peers));
  }
  // Stands in for this computer's connected networks.
  static void setLocalNetworks(App& app, std::vector<std::string> networks) {
    std::lock_guard lock(app.mu_);
    app.localNetworks_ = [networks] { return networks; };
  }
  static std::map<std::string, xfer::PeerInfo> filePeers(const App& app) { return app.filePeers(); }
  static std::size_t subscribers(App& app) {
    std::lock_guard lock(app.mu_);
    return app.subs_.size();
  }
};

}  // namespace korvane::app
