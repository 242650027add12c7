#include "app/relay_link.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "app/public_mapping.h"
#include "base/log.h"
#include "base/stop_wait.h"
#include "platform/udp.h"
#include "reach/channel_data.h"
#include "reach/classify.h"
#include "reach/server_url.h"
#include "reach/stun.h"

namespace korvane::app {

// A loopback UDP port that stands in for a relay reached over TCP: the engine's channels name
// it, and each datagram the engine sends to it is handed to `onDatagram` on the port's thread.
class LoopbackRelayPort {
 public:
  using OnDatagram = std::function<void(std::span<const std::uint8_t>, const std::string& from)>;

  static Result<std::shared_ptr<LoopbackRelayPort>> open(OnDatagram onDatagram) {
    auto local = platform::resolveUdpAddress("127.0.0.1:0");
    if (!local) return std::unexpected(local.error());
    auto sock = platform::UdpSocket::bind(*local);
    if (!sock) return std::unexpected(sock.error());
    return std::shared_ptr<LoopbackRelayPort>(new LoopbackRelayPort(std::move(*sock), std::move(onDatagram)));
  }
  ~LoopbackRelayPort() {
    sock_->shutdown();
    if (thread_.joinable()) thread_.join();
    (void)sock_->close();
  }
  const std::string& address() const { return address_; }

 private:
  LoopbackRelayPort(std::unique_ptr<platform::UdpSocket> sock, OnDatagram onDatagram)
      : sock_(std::move(sock)), address_(sock_->localAddress()), onDatagram_(std::move(onDatagram)) {
    thread_ = std::thread([this] {
      // ChannelData of the largest datagram the engine sends, and a little more to tell a
      // longer one (cut short by the receive) from one that fits.
      std::array<std::uint8_t, 65536 + 8> buffer;
      for (;;) {
        platform::UdpAddress from;
        auto n = sock_->receiveFrom(buffer, from);
        if (!n) return;  // shut down
        onDatagram_(std::span(buffer.data(), *n), platform::udpAddressText(from));
      }
    });
  }

  std::unique_ptr<platform::UdpSocket> sock_;
  const std::string address_;
  const OnDatagram onDatagram_;
  std::thread thread_;
};

namespace {

using Clock = reach::TurnClient::Clock;

struct Relay {
  std::string server;  // "ip:port"
  bool tcpOnly = false;
};

// The relay server of a plain "turn:" URL, or nothing.
std::optional<Relay> relayOf(const std::string& url) {
  auto parsed = reach::parseServerUrl(url);
  if (!parsed || !parsed->isTurn() || parsed->secure()) return std::nullopt;
  std::string server = udpServerAddress(*parsed);
  if (server.empty()) return std::nullopt;
  return Relay{std::move(server), parsed->transport == reach::ServerTransport::tcp};
}

std::string hostOf(const std::string& address) { return address.substr(0, address.rfind(':')); }

const char* carrierName(bool tcp) { return tcp ? "TCP" : "UDP"; }

}  // namespace

RelayLink::RelayLink(Tunnel tunnel, RelayLinkOptions options) : tunnel_(std::move(tunnel)), options_(options) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

RelayLink::~RelayLink() { stop(); }

void RelayLink::dropCarrierLocked(std::vector<std::shared_ptr<void>>& retired) {
  if (stream_) retired.push_back(std::move(stream_));
  if (port_) retired.push_back(std::move(port_));
  stream_.reset();
  port_.reset();
  ++streamGeneration_;
  streamConnected_ = false;
  streamLost_ = false;
  engineAddress_.clear();
  tcpChannels_.clear();
  relayedPeers_.clear();
}

void RelayLink::startLocked(Carrier carrier, Clock::time_point now, std::vector<std::shared_ptr<void>>& retired) {
  dropCarrierLocked(retired);
  client_.reset();
  relayed_.clear();
  carrier_ = carrier;
  heardOverUdp_ = false;
  // The old carrier's channels lead nowhere now.
  if (!installed_.empty()) {
    installed_.clear();
    channelsDue_ = true;
  }
  auto turn = options_.turn;
  turn.stream = carrier == Carrier::tcp;
  const std::string to = carrier == Carrier::tcp ? std::string() : server_;
  client_.emplace(
      [this, to](std::span<const std::uint8_t> d) {
        outbox_.emplace_back(to, std::vector<std::uint8_t>(d.begin(), d.end()));
        return Status{};
      },
      reach::TurnCredentials{username_, password_}, turn);
  client_->onData([this](const reach::TransportAddress& peer, std::span<const std::uint8_t> data) {
    toInject_.emplace_back(peer, std::vector<std::uint8_t>(data.begin(), data.end()));
  });
  peersChanged_ = true;
  if (carrier == Carrier::udp) {
    client_->start(now);
    // The time the first requests take to go unanswered on the client's own schedule.
    auto wait = options_.turn.rto;
    for (int i = 1; i < options_.udpRequestsBeforeTcp; ++i) wait += options_.turn.rto * (1 << i);
    udpGiveUp_ = now + wait;
    logLine("relay: allocating on " + server_ + " over UDP");
    return;
  }
  // The allocation starts once the connection is up.
  auto port = LoopbackRelayPort::open(
      [this](std::span<const std::uint8_t> d, const std::string& from) { fromEngine(d, from); });
  if (!port) {
    logLine("relay: no loopback port for the engine's channels, so none over TCP: " + port.error().message());
  } else {
    port_ = std::move(*port);
    const auto id = reach::newTransactionId();
    portToken_ = "korvane relay port " + std::string(id.begin(), id.end());
    nextProbe_ = now;
  }
  const std::uint64_t generation = ++streamGeneration_;
  reach::RelayStream::Handlers handlers;
  handlers.connected = [this, generation] { streamEvent(generation, std::nullopt); };
  handlers.frame = [this, generation](std::span<const std::uint8_t> f) { streamFrame(generation, f); };
  handlers.lost = [this, generation](const Error& why) { streamEvent(generation, why); };
  stream_ = std::make_shared<reach::RelayStream>(server_, std::move(handlers), options_.stream);
  logLine("relay: allocating on " + server_ + " over TCP");
}

void RelayLink::configure(const std::string& relayURL, const std::string& username, const std::string& password) {
  const bool usable = !username.empty() && !password.empty();
  // Resolved outside the lock: a name may take the resolver a while.
  const auto relay = usable ? relayOf(relayURL) : std::nullopt;
  std::vector<std::shared_ptr<void>> retired;
  Outbox release;
  std::shared_ptr<reach::RelayStream> releaseOver;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    const auto now = Clock::now();
    url_ = relayURL;
    const bool credentialsChanged = username != username_ || password != password_;
    username_ = username;
    password_ = password;
    if (relay && client_ && relay->server == server_ && relay->tcpOnly == tcpOnly_) {
      if (credentialsChanged) client_->setCredentials({username, password});
    } else {
      if (client_) {
        client_->release(now);  // its message leaves with the next turn of the thread
        logLine("relay: giving back the allocation on " + server_);
        // Over TCP it must leave before the connection goes (written below, unlocked).
        if (carrier_ == Carrier::tcp && stream_) {
          release = std::move(outbox_);
          outbox_.clear();
          releaseOver = stream_;
        }
      }
      dropCarrierLocked(retired);
      client_.reset();
      relayed_.clear();
      server_ = relay ? relay->server : std::string();
      tcpOnly_ = relay && relay->tcpOnly;
      if (relay) startLocked(tcpOnly_ ? Carrier::tcp : Carrier::udp, now, retired);
    }
    wake_.notify_all();
  }
  flush(std::move(release), releaseOver);
  // `retired` goes here, with the lock let go: their threads may be waiting for it.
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
  if (!client_ || carrier_ != Carrier::udp || from != server_ || inbox_.size() >= 256) return;
  heardOverUdp_ = true;
  inbox_.emplace_back(datagram.begin(), datagram.end());
  wake_.notify_all();
}

void RelayLink::streamFrame(std::uint64_t generation, std::span<const std::uint8_t> frame) {
  std::string peer;
  std::span<const std::uint8_t> data;
  {
    std::lock_guard lock(mu_);
    if (generation != streamGeneration_ || !client_) return;
    // A peer's datagram on a channel the engine has goes straight to it, off the link's thread.
    if (reach::classifyDatagram(frame) == reach::DatagramKind::channelData) {
      auto cd = reach::parseChannelData(frame, true);
      if (cd) {
        if (auto it = tcpChannels_.find(cd->channel); it != tcpChannels_.end()) {
          peer = it->second;
          data = cd->data;
        }
      }
    }
    if (peer.empty()) {
      if (inbox_.size() >= 256) return;
      inbox_.emplace_back(frame.begin(), frame.end());
      wake_.notify_all();
      return;
    }
  }
  if (tunnel_.inject) tunnel_.inject(data, peer);
}

void RelayLink::streamEvent(std::uint64_t generation, std::optional<Error> lost) {
  std::lock_guard lock(mu_);
  if (generation != streamGeneration_ || !client_) return;
  if (!lost) {
    streamConnected_ = true;
    logLine("relay: connected to " + server_ + " over TCP");
  } else {
    streamConnected_ = false;
    streamLost_ = true;  // the link's turn says so at once, not at the next connection
    client_->transportLost(lost->message(), Clock::now());
    inbox_.clear();
    logLine("relay: the TCP connection to " + server_ + " is down: " + lost->message());
  }
  wake_.notify_all();
}

void RelayLink::fromEngine(std::span<const std::uint8_t> datagram, const std::string& from) {
  std::shared_ptr<reach::RelayStream> stream;
  {
    std::lock_guard lock(mu_);
    if (!portToken_.empty() && datagram.size() == portToken_.size() &&
        std::memcmp(datagram.data(), portToken_.data(), portToken_.size()) == 0) {
      if (engineAddress_ != from) logLine("relay: the engine's channels go over TCP from " + from);
      engineAddress_ = from;
      return;
    }
    // Only the engine's own socket may send through the allocation, not any local program.
    if (from.empty() || from != engineAddress_) return;
    auto cd = reach::parseChannelData(datagram);
    if (!cd || !tcpChannels_.contains(cd->channel)) return;
    stream = stream_;
  }
  if (!stream) return;
  // The engine leaves the padding out, as over UDP it may; the stream needs it. (A datagram
  // that passed the parse is at most a header and 65535 bytes.)
  std::array<std::uint8_t, 4 + 65536> framed;
  if (datagram.size() > framed.size()) return;
  const std::size_t size = (datagram.size() + 3) & ~std::size_t{3};
  std::memcpy(framed.data(), datagram.data(), datagram.size());
  std::memset(framed.data() + datagram.size(), 0, size - datagram.size());
  (void)stream->write(std::span(framed.data(), size));
}

std::string RelayLink::relayedAddress() const {
  std::lock_guard lock(mu_);
  return relayed_;
}

std::string RelayLink::server() const {
  std::lock_guard lock(mu_);
  return client_ ? server_ : std::string();
}

std::string RelayLink::transport() const {
  std::lock_guard lock(mu_);
  if (!client_) return "";
  return carrier_ == Carrier::tcp ? "tcp" : "udp";
}

std::vector<std::string> RelayLink::channelPeers() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : installed_) out.push_back(c.peer);
  return out;
}

void RelayLink::bindRelayedPeersLocked(Clock::time_point now) {
  if (carrier_ != Carrier::tcp || !client_) return;
  const std::string host = hostOf(server_);
  std::vector<reach::TransportAddress> wanted;
  for (const auto& p : peers_) {
    const std::string text = p.text();
    if (text != server_ && hostOf(text) == host) wanted.push_back(p);
  }
  for (const auto& old : relayedPeers_)
    if (std::find(wanted.begin(), wanted.end(), old) == wanted.end()) client_->unbind(old, now);
  for (const auto& p : wanted) (void)client_->bind(p, now);
  relayedPeers_ = std::move(wanted);
}

void RelayLink::publishLocked() {
  if (!client_) return;
  if (!client_->takeChanged()) return;
  const auto& relayed = client_->relayedAddress();
  std::string now = client_->state() == reach::TurnState::allocated && relayed ? relayed->text() : std::string();
  if (now != relayed_) {
    logLine(now.empty() ? "relay: no relayed address"
                        : "relay: relayed address " + now + " (over " + carrierName(carrier_ == Carrier::tcp) + ")");
    relayedDue_ = true;
  }
  relayed_ = now;
  // Over TCP the engine sends the channels' ChannelData to the loopback port.
  const std::string via = carrier_ == Carrier::tcp ? (port_ ? port_->address() : std::string()) : server_;
  std::vector<wg::RelayChannel> channels;
  tcpChannels_.clear();
  for (const auto& c : client_->channels()) {
    if (carrier_ == Carrier::tcp) tcpChannels_[c.channel] = c.peer.text();
    if (!via.empty()) channels.push_back({via, c.channel, c.peer.text()});
  }
  if (channels != installed_) {
    installed_ = channels;
    channelsDue_ = true;
  }
}

void RelayLink::flush(Outbox out, const std::shared_ptr<reach::RelayStream>& stream) {
  for (const auto& [to, d] : out) {
    if (to.empty()) {
      if (stream) (void)stream->write(d);
    } else if (tunnel_.sendRaw) {
      (void)tunnel_.sendRaw(to, d);
    }
  }
}

void RelayLink::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // Without an allocation there is nothing to do until configure() or stop() wakes the link.
    auto next = client_ ? std::min(client_->deadline(), Clock::now() + std::chrono::seconds(1))
                        : Clock::now() + std::chrono::hours(1);
    if (client_ && carrier_ == Carrier::udp && !heardOverUdp_) next = std::min(next, udpGiveUp_);
    waitUntil(wake_, lock, stop, next,
              [&] { return !inbox_.empty() || peersChanged_ || !outbox_.empty() || streamConnected_ || streamLost_; });
    if (stop.stop_requested()) break;
    const auto now = Clock::now();
    std::vector<std::shared_ptr<void>> retired;
    std::string probeTo;
    if (client_ && carrier_ == Carrier::udp && !tcpOnly_ && !heardOverUdp_ && now >= udpGiveUp_) {
      logLine("relay: no answer from " + server_ + " over UDP to " + std::to_string(options_.udpRequestsBeforeTcp) +
              " requests; trying TCP");
      startLocked(Carrier::tcp, now, retired);
    }
    streamLost_ = false;
    if (client_) {
      if (streamConnected_) {
        streamConnected_ = false;
        client_->start(now);
      }
      while (!inbox_.empty()) {
        (void)client_->receive(inbox_.front(), now);
        inbox_.pop_front();
      }
      if (peersChanged_) {
        client_->setPeers(peers_, now);
        bindRelayedPeersLocked(now);
      }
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
      // The engine's address is learned from a datagram its own socket sends to the port.
      if (port_ && engineAddress_.empty() && now >= nextProbe_) {
        probeTo = port_->address();
        nextProbe_ = now + std::chrono::seconds(1);
      }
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
    auto stream = stream_;
    const std::string token = portToken_;
    const bool relayedChanged = std::exchange(relayedDue_, false);
    lock.unlock();
    if (relayedChanged && tunnel_.relayedChanged) tunnel_.relayedChanged();
    retired.clear();
    if (!probeTo.empty() && tunnel_.sendRaw) {
      (void)tunnel_.sendRaw(probeTo, std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
    }
    if (channels && tunnel_.setChannels) {
      if (Status s = tunnel_.setChannels(*channels); !s) logLine("relay: the tunnel took no channels: " + s.error().message());
    }
    flush(std::move(out), stream);
    for (const auto& [peer, data] : inject)
      if (tunnel_.inject) tunnel_.inject(data, peer.text());
    stream.reset();
    lock.lock();
  }
}

void RelayLink::stop() {
  Outbox out;
  std::shared_ptr<reach::RelayStream> stream;
  std::vector<std::shared_ptr<void>> retired;
  Outbox release;
  std::shared_ptr<reach::RelayStream> releaseOver;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (client_) client_->release(Clock::now());
    out = std::move(outbox_);
    outbox_.clear();
    stream = stream_;
    client_.reset();
  }
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  flush(std::move(out), stream);
  stream.reset();
  std::lock_guard lock(mu_);
  dropCarrierLocked(retired);
  // `retired` must go with the lock let go: declared before the guard, it does.
}

}  // namespace korvane::app
