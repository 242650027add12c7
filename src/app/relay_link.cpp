#include "app/relay_link.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "base/stop_wait.h"
#include "app/public_mapping.h"
#include "reach/server_url.h"

namespace korvane::app {
namespace {

using Clock = reach::TurnClient::Clock;

// The relay server of a "turn:" URL over UDP as "ip:port", or "".
std::string relayServer(const std::string& url) {
  auto parsed = reach::parseServerUrl(url);
  if (!parsed || !parsed->isTurn() || parsed->secure() || parsed->transport != reach::ServerTransport::udp) return "";
  return udpServerAddress(*parsed);
}

}  // namespace

RelayLink::RelayLink(Tunnel tunnel, reach::TurnOptions options) : tunnel_(std::move(tunnel)), options_(options) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

RelayLink::~RelayLink() { stop(); }

void RelayLink::configure(const std::string& relayURL, const std::string& username, const std::string& password) {
  const bool usable = !username.empty() && !password.empty();
  // Resolved outside the lock: a name may take the resolver a while.
  const std::string server = usable ? relayServer(relayURL) : std::string();
  std::lock_guard lock(mu_);
  if (stopped_) return;
  const auto now = Clock::now();
  if (!server.empty() && client_ && server == server_ && relayURL == url_) {
    if (username != username_ || password != password_) client_->setCredentials({username, password});
  } else {
    if (client_) {
      client_->release(now);  // its datagram leaves with the next turn of the thread
      logLine("relay: giving back the allocation on " + server_);
    }
    client_.reset();
    relayed_.clear();
    server_ = server;
    if (!server.empty()) {
      client_.emplace(
          [this, server](std::span<const std::uint8_t> d) {
            outbox_.emplace_back(server, std::vector<std::uint8_t>(d.begin(), d.end()));
            return Status{};
          },
          reach::TurnCredentials{username, password}, options_);
      client_->onData([this](const reach::TransportAddress& peer, std::span<const std::uint8_t> data) {
        toInject_.emplace_back(peer, std::vector<std::uint8_t>(data.begin(), data.end()));
      });
      client_->start(now);
      peersChanged_ = true;
      logLine("relay: allocating on " + server);
    }
  }
  url_ = relayURL;
  username_ = username;
  password_ = password;
  wake_.notify_all();
}

void RelayLink::setPeers(const std::vector<std::string>& endpoints) {
  // Every heartbeat, over every peer's endpoints: repeats go by their canonical text, not by
  // a search of the list.
  std::vector<reach::TransportAddress> peers;
  std::unordered_set<std::string> seen;
  for (const auto& e : endpoints) {
    if (auto a = reach::parseTransportAddress(e); a && seen.insert(a->text()).second) peers.push_back(*a);
  }
  std::lock_guard lock(mu_);
  if (peers == peers_) return;
  peers_ = std::move(peers);
  peersChanged_ = true;
  wake_.notify_all();
}

void RelayLink::received(std::span<const std::uint8_t> datagram, const std::string& from) {
  std::lock_guard lock(mu_);
  if (!client_ || from != server_ || inbox_.size() >= 256) return;
  inbox_.emplace_back(datagram.begin(), datagram.end());
  wake_.notify_all();
}

std::string RelayLink::relayedAddress() const {
  std::lock_guard lock(mu_);
  return relayed_;
}

std::string RelayLink::server() const {
  std::lock_guard lock(mu_);
  return client_ ? server_ : std::string();
}

std::vector<std::string> RelayLink::channelPeers() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : installed_) out.push_back(c.peer);
  return out;
}

void RelayLink::publishLocked() {
  if (!client_) return;
  if (!client_->takeChanged()) return;
  const auto& relayed = client_->relayedAddress();
  std::string now = client_->state() == reach::TurnState::allocated && relayed ? relayed->text() : std::string();
  if (now != relayed_) {
    logLine(now.empty() ? "relay: no relayed address" : "relay: relayed address " + now);
    relayedDue_ = true;
  }
  relayed_ = now;
  std::vector<wg::RelayChannel> channels;
  for (const auto& c : client_->channels()) channels.push_back({server_, c.channel, c.peer.text()});
  if (channels != installed_) {
    installed_ = channels;
    channelsDue_ = true;
  }
}

void RelayLink::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // Without an allocation there is nothing to do until configure() or stop() wakes the link.
    const auto next = client_ ? std::min(client_->deadline(), Clock::now() + std::chrono::seconds(1))
                              : Clock::now() + std::chrono::hours(1);
    waitUntil(wake_, lock, stop, next, [&] { return !inbox_.empty() || peersChanged_ || !outbox_.empty(); });
    if (stop.stop_requested()) break;
    const auto now = Clock::now();
    if (client_) {
      while (!inbox_.empty()) {
        (void)client_->receive(inbox_.front(), now);
        inbox_.pop_front();
      }
      if (peersChanged_) client_->setPeers(peers_, now);
      peersChanged_ = false;
      // A peer that speaks through the relay gets a channel, so that the answers go back the
      // way it came instead of straight at a NAT that does not know this device.
      for (const auto& [peer, data] : toInject_) {
        const bool bound = std::any_of(installed_.begin(), installed_.end(),
                                       [&](const wg::RelayChannel& c) { return c.peer == peer.text(); });
        if (!bound) (void)client_->bind(peer, now);
      }
      client_->poll(now);
      publishLocked();
    } else {
      inbox_.clear();
      peersChanged_ = false;
      if (!installed_.empty()) {
        installed_.clear();
        channelsDue_ = true;
      }
    }
    // The tunnel is called with the lock let go: it may be waiting for an engine thread that
    // is handing this link a datagram.
    auto out = std::move(outbox_);
    outbox_.clear();
    auto inject = std::move(toInject_);
    toInject_.clear();
    std::optional<std::vector<wg::RelayChannel>> channels;
    if (channelsDue_) channels = installed_;
    channelsDue_ = false;
    const bool relayedChanged = std::exchange(relayedDue_, false);
    lock.unlock();
    if (relayedChanged && tunnel_.relayedChanged) tunnel_.relayedChanged();
    if (channels && tunnel_.setChannels) {
      if (Status s = tunnel_.setChannels(*channels); !s) logLine("relay: the tunnel took no channels: " + s.error().message());
    }
    for (const auto& [to, d] : out)
      if (tunnel_.sendRaw) (void)tunnel_.sendRaw(to, d);
    for (const auto& [peer, data] : inject)
      if (tunnel_.inject) tunnel_.inject(data, peer.text());
    lock.lock();
  }
}

void RelayLink::stop() {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (client_) {
      client_->release(Clock::now());
    }
    out = std::move(outbox_);
    outbox_.clear();
    client_.reset();
  }
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (const auto& [to, d] : out)
    if (tunnel_.sendRaw) (void)tunnel_.sendRaw(to, d);
}

}  // namespace korvane::app
