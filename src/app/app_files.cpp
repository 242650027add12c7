// The App's file drop: one service, made on first use, that follows the device's virtual
// address and admits the current peers.
#include "app/app.h"

#include "platform/fs.h"

namespace korvane::app {

std::shared_ptr<xfer::Service> App::Files() {
  std::lock_guard lock(mu_);
  if (!files_) {
    // The service's tasks ask for the peers without any lock of ours held; a weak reference
    // lets them find nothing once the App is going away.
    std::weak_ptr<const App> self = weak_from_this();
    xfer::Options options = filesOptions_;
    options.offered = [self](const xfer::Item& offer) {
      auto app = self.lock();
      if (!app) return;
      FileOfferNotice notice;
      {
        std::lock_guard lock(app->mu_);
        if (!app->offerNotice_ || !app->offerNoticeDueLocked(offer.peerIP)) return;
        notice = app->offerNotice_;
      }
      notice(offer);
    };
    files_ = std::make_shared<xfer::Service>(
        platform::joinPath(dir_, "inbox"),
        [self] {
          auto app = self.lock();
          return app ? app->filePeers() : std::map<std::string, xfer::PeerInfo>{};
        },
        std::move(options));
  }
  return files_;
}

std::shared_ptr<xfer::Service> App::madeFiles() const {
  std::lock_guard lock(mu_);
  return files_;
}

bool App::offerNoticeDueLocked(const std::string& sender) const {
  const Time t = clock();
  const auto recent = [&](Time told) { return t >= told && t - told < kOfferNoticeGap; };
  auto [it, fresh] = offerNoticed_.try_emplace(sender, t);
  if (!fresh) {
    if (recent(it->second)) return false;
    it->second = t;
  }
  // Senders are the network's devices; those told long ago need no place kept.
  if (offerNoticed_.size() > 1024) std::erase_if(offerNoticed_, [&](const auto& e) { return !recent(e.second); });
  return true;
}

void App::SetFileOfferNotice(FileOfferNotice notice) {
  std::lock_guard lock(mu_);
  offerNotice_ = std::move(notice);
}

bool App::fileAuto() const {
  auto files = madeFiles();
  return files ? files->Auto() : false;
}

std::map<std::string, xfer::PeerInfo> App::filePeers() const {
  std::lock_guard lock(mu_);
  const std::string user = state_ ? state_->Username : std::string();
  std::map<std::string, xfer::PeerInfo> out;
  for (const auto& p : *peers_) {
    // Another account can give its device any name, the user's own ones included; only the
    // account tells them apart.
    if (!p.VirtualIP.empty()) out[p.VirtualIP] = {p.Name, p.Account, !user.empty() && p.Account == user};
  }
  return out;
}

void App::bindFiles() {
  auto files = Files();
  std::string ip;
  {
    std::lock_guard lock(mu_);
    if (state_) ip = state_->VirtualIP;
  }
  if (!ip.empty()) (void)files->Listen(ip);
}

}  // namespace korvane::app
