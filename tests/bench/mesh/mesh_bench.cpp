// How long a device takes from its sign-in to a ping answer from every peer of its network.
//
// Each device is our WireGuard engine on an in-memory TUN device with real UDP on 127.0.0.1,
// registered with an in-process korvane-control over loopback HTTP. The measured join is: make
// a key pair, sign in with the password (the control plane's slow password hash included),
// configure the engine from the answer, let every peer take the new device in from one sync
// (what its next heartbeat does; the wait for that heartbeat, up to its 5-second period, is
// not counted), then ping every peer and wait for all answers (one handshake per peer).
//
// Reference, measured in the same run: one sign-in round trip plus one WireGuard handshake
// and ping between two fresh engines.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "client/api.h"
#include "client/keys.h"
#include "engine/engine.h"
#include "engine/tun/memory_tun.h"
#include "server.h"
#include "service.h"

namespace {

using namespace korvane;
using Steady = std::chrono::steady_clock;

double msSince(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

std::string hexKey(const std::string& base64) { return hexEncode(base64Decode(base64).value()); }

std::array<std::uint8_t, 4> ipBytes(const std::string& dotted) {
  std::array<std::uint8_t, 4> b{};
  std::sscanf(dotted.c_str(), "%hhu.%hhu.%hhu.%hhu", &b[0], &b[1], &b[2], &b[3]);
  return b;
}

std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n % 2) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An ICMP echo request (type 8) or reply (type 0) between two mesh addresses.
std::vector<std::uint8_t> icmp(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst, std::uint8_t type,
                               std::uint16_t seq) {
  std::vector<std::uint8_t> p(20 + 8 + 32, 0);
  p[0] = 0x45;
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;
  std::memcpy(&p[12], src.data(), 4);
  std::memcpy(&p[16], dst.data(), 4);
  std::uint16_t h = checksum(p.data(), 20);
  p[10] = h >> 8;
  p[11] = h & 0xff;
  p[20] = type;
  p[26] = seq >> 8;
  p[27] = seq & 0xff;
  std::uint16_t c = checksum(&p[20], p.size() - 20);
  p[22] = c >> 8;
  p[23] = c & 0xff;
  return p;
}

// One device: engine, TUN, and a thread that answers pings and records answers.
class Device {
 public:
  Device() {
    keys_ = client::GenerateKeyPair().value();
    engine_ = engine::Engine::create(tun_);
    if (!engine_->set("private_key=" + hexKey(keys_.PrivateKey) + "\nlisten_port=0\n") || !engine_->up()) {
      std::fprintf(stderr, "mesh_bench: engine did not start\n");
      std::exit(1);
    }
    auto get = engine_->get().value();
    auto at = get.find("listen_port=");
    port_ = std::stoi(get.substr(at + 12));
    worker_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  ~Device() {
    worker_.request_stop();
    engine_->close();
  }

  types::RegisterRequest signIn(const std::string& user, const std::string& name) const {
    types::RegisterRequest r;
    r.Username = user;
    r.Password = "pw";
    r.Name = name;
    r.PublicKey = keys_.PublicKey;
    r.Endpoints = {"127.0.0.1:" + std::to_string(port_)};
    r.ExitNodeSet = true;
    r.RoutesSet = true;
    return r;
  }
  types::RegisterRequest sync() const {
    types::RegisterRequest r;
    r.Token = answer.Token;
    r.Name = answer.Device.Name;
    r.PublicKey = keys_.PublicKey;
    r.DeviceID = answer.Device.ID;
    r.Endpoints = answer.Device.Endpoints;
    r.ExitNodeSet = true;
    r.RoutesSet = true;
    return r;
  }
  // Adds the peers of `a` that the engine does not have yet.
  void take(const types::RegisterResponse& a) {
    std::string text;
    for (const auto& p : a.Peers) {
      if (!known_.insert(p.PublicKey).second || p.Endpoints.empty()) continue;
      text += "public_key=" + hexKey(p.PublicKey) + "\nendpoint=" + p.Endpoints[0] + "\nallowed_ip=" + p.VirtualIP +
              "/32\n";
    }
    if (!text.empty() && !engine_->set(text)) std::fprintf(stderr, "mesh_bench: set failed\n");
  }
  void ping(const std::string& to, std::uint16_t seq) {
    tun_->inject(icmp(ipBytes(answer.Device.VirtualIP), ipBytes(to), 8, seq));
  }
  // Waits until every one of `from` has answered.
  bool waitAnswers(const std::set<std::string>& from, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return std::includes(answered_.begin(), answered_.end(), from.begin(), from.end());
    });
  }

  types::RegisterResponse answer;

 private:
  void loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto p = tun_->takeWritten(std::chrono::milliseconds(50));
      if (!p || p->size() < 28 || (*p)[9] != 1) continue;
      std::array<std::uint8_t, 4> src{}, dst{};
      std::memcpy(src.data(), &(*p)[12], 4);
      std::memcpy(dst.data(), &(*p)[16], 4);
      std::uint16_t seq = static_cast<std::uint16_t>(((*p)[26] << 8) | (*p)[27]);
      if ((*p)[20] == 8) {
        tun_->inject(icmp(dst, src, 0, seq));
      } else if ((*p)[20] == 0) {
        std::lock_guard lock(mu_);
        answered_.insert(std::to_string(src[0]) + "." + std::to_string(src[1]) + "." + std::to_string(src[2]) + "." +
                         std::to_string(src[3]));
        cv_.notify_all();
      }
    }
  }

  client::KeyPair keys_;
  std::shared_ptr<engine::MemoryTun> tun_ = std::make_shared<engine::MemoryTun>();
  std::unique_ptr<engine::Engine> engine_;
  int port_ = 0;
  std::set<std::string> known_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> answered_;
  std::jthread worker_;
};

struct Join {
  double total = 0, signIn = 0, peersSync = 0, pings = 0;
};

// A network of `n - 1` devices that know each other, then the measured join of the n-th.
Join measureJoin(const client::API& api, int n, int round) {
  const std::string user = "bench-" + std::to_string(n) + "-" + std::to_string(round);
  types::RegisterRequest up;
  std::vector<std::unique_ptr<Device>> mesh;
  for (int i = 0; i < n - 1; ++i) {
    mesh.push_back(std::make_unique<Device>());
    auto r = mesh.back()->signIn(user, "d" + std::to_string(i));
    if (i == 0) r.CreateAccount = true;
    mesh.back()->answer = api.Register(r).value();
  }
  for (auto& d : mesh) d->take(api.Register(d->sync()).value());

  Join j;
  const auto t0 = Steady::now();
  auto fresh = std::make_unique<Device>();
  auto a = api.Register(fresh->signIn(user, "new"));
  if (!a) {
    std::fprintf(stderr, "mesh_bench: sign-in failed: %s\n", a.error().message().c_str());
    std::exit(1);
  }
  fresh->answer = *a;
  fresh->take(*a);
  j.signIn = msSince(t0);
  const auto t1 = Steady::now();
  {
    std::vector<std::jthread> beats;
    for (auto& d : mesh) beats.emplace_back([&api, &d] { d->take(api.Register(d->sync()).value()); });
  }
  j.peersSync = msSince(t1);
  const auto t2 = Steady::now();
  std::set<std::string> want;
  for (const auto& p : a->Peers) want.insert(p.VirtualIP);
  for (int attempt = 0;; ++attempt) {
    for (const auto& ip : want) fresh->ping(ip, static_cast<std::uint16_t>(attempt));
    // A ping sent before its handshake completes is queued by the engine; resend only on loss.
    if (fresh->waitAnswers(want, std::chrono::seconds(5))) break;
    if (attempt == 5) {
      std::fprintf(stderr, "mesh_bench: not every peer answered\n");
      std::exit(1);
    }
  }
  j.pings = msSince(t2);
  j.total = msSince(t0);
  return j;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto dir = std::filesystem::temp_directory_path() / ("korvane-mesh-bench-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  control::ServiceOptions so;
  so.databasePath = (dir / "control.db").string();  // the default password cost: a real sign-in
  auto service = control::Service::open(so).value();
  control::ServerOptions o;
  o.port = 0;
  o.logRequests = false;
  control::Server server(*service, o);
  server.start().value();
  const client::API api = client::NewAPI(server.url());

  std::printf("mesh join: %d rounds each, median in ms (korvane-control on loopback, in-memory tunnels)\n", rounds);

  // Reference: one sign-in round trip, and one handshake plus ping between two fresh engines.
  std::vector<double> refSignIn, refHandshake;
  for (int r = 0; r < rounds; ++r) {
    Device a, b;
    const std::string user = "ref-" + std::to_string(r);
    auto ra = a.signIn(user, "a");
    ra.CreateAccount = true;
    a.answer = api.Register(ra).value();
    auto t = Steady::now();
    b.answer = api.Register(b.signIn(user, "b")).value();
    refSignIn.push_back(msSince(t));
    a.take(api.Register(a.sync()).value());
    b.take(b.answer);
    t = Steady::now();
    b.ping(a.answer.Device.VirtualIP, 1);
    if (!b.waitAnswers({a.answer.Device.VirtualIP}, std::chrono::seconds(10))) {
      std::fprintf(stderr, "mesh_bench: reference ping got no answer\n");
      return 1;
    }
    refHandshake.push_back(msSince(t));
  }
  const double reference = median(refSignIn) + median(refHandshake);
  std::printf("%-34s %9.2f  (sign-in %.2f + handshake and ping %.2f)\n", "reference", reference, median(refSignIn),
              median(refHandshake));

  for (int n : {3, 30}) {
    std::vector<double> total, signIn, sync, pings;
    for (int r = 0; r < rounds; ++r) {
      Join j = measureJoin(api, n, r);
      total.push_back(j.total);
      signIn.push_back(j.signIn);
      sync.push_back(j.peersSync);
      pings.push_back(j.pings);
    }
    std::printf("%2d devices: join to all %2d answers %9.2f  (sign-in %.2f, peers' sync %.2f, pings %.2f)  "
                "%.2fx reference\n",
                n, n - 1, median(total), median(signIn), median(sync), median(pings), median(total) / reference);
  }
  std::printf("not counted: the wait for the peers' next heartbeat, up to its 5-second period\n");
  server.stop();
  service.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
