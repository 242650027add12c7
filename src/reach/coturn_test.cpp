// The codecs against a real relay: coturn started on loopback from the test (skipped, with the
// reason, where it is not installed), asked for this socket's mapped address and for an
// allocation, a permission and a channel that then carries datagrams both ways. coturn runs
// beside the Linux tests only, so the Windows build leaves this file out.
#ifndef _WIN32
#include <gtest/gtest.h>


#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/encoding.h"
#include "platform/tcp.h"
#include "platform/udp.h"
#include "reach/binding.h"
#include "reach/channel_data.h"
#include "reach/classify.h"
#include "reach/stun.h"
#include "reach/testing/coturn.h"

namespace korvane::reach {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

struct Datagram {
  Bytes bytes;
  std::string from;
};

// A loopback UDP socket whose datagrams a thread of its own queues, so the test can wait for
// one with a limit.
class Socket {
 public:
  Socket() {
    auto local = platform::resolveUdpAddress("127.0.0.1:0");
    auto s = platform::UdpSocket::bind(*local);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    if (!s) return;
    socket_ = std::move(*s);
    receiver_ = std::jthread([this] {
      std::vector<std::uint8_t> buf(65536);
      platform::UdpAddress from;
      for (;;) {
        auto n = socket_->receiveFrom(buf, from);
        if (!n) return;
        std::lock_guard l(mu_);
        queue_.push_back({Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)),
                          platform::udpAddressText(from)});
        cv_.notify_all();
      }
    });
  }
  ~Socket() {
    if (!socket_) return;
    socket_->shutdown();
    receiver_.join();
    (void)socket_->close();
  }

  bool ok() const { return socket_ != nullptr; }
  std::string address() const { return socket_->localAddress(); }
  Status send(std::span<const std::uint8_t> bytes, const std::string& to) {
    auto a = platform::resolveUdpAddress(to);
    if (!a) return err(a.error());
    return socket_->sendTo(bytes, *a);
  }
  std::optional<Datagram> next(std::chrono::steady_clock::time_point until) {
    std::unique_lock l(mu_);
    if (!cv_.wait_until(l, until, [&] { return !queue_.empty(); })) return std::nullopt;
    Datagram d = std::move(queue_.front());
    queue_.pop_front();
    return d;
  }

 private:
  std::unique_ptr<platform::UdpSocket> socket_;
  // mu_ guards:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Datagram> queue_;
  std::jthread receiver_;
};

using testing::Coturn;

// TURN REST credentials as the control plane hands them out, as the long-term key they make.
TurnAuth restCredentials() {
  const TurnCredentials c = testing::credentials("reach-test");
  TurnAuth a;
  a.username = c.username;
  a.realm = std::string(testing::kRealm);
  a.key = longTermKey(a.username, a.realm, c.password);
  return a;
}

// The client's way to the relay: datagrams over UDP, or frames cut from a TCP stream.
class ToServer {
 public:
  virtual ~ToServer() = default;
  virtual Status send(std::span<const std::uint8_t> bytes) = 0;
  // The next datagram or frame from the relay, or nullopt once `until` has passed.
  virtual std::optional<Bytes> next(std::chrono::steady_clock::time_point until) = 0;
  virtual bool stream() const = 0;
  virtual std::string localAddress() const = 0;
};

class UdpToServer : public ToServer {
 public:
  explicit UdpToServer(std::string server) : server_(std::move(server)) {}
  bool ok() const { return socket_.ok(); }
  Status send(std::span<const std::uint8_t> bytes) override { return socket_.send(bytes, server_); }
  std::optional<Bytes> next(std::chrono::steady_clock::time_point until) override {
    auto d = socket_.next(until);
    if (!d) return std::nullopt;
    return std::move(d->bytes);
  }
  bool stream() const override { return false; }
  std::string localAddress() const override { return socket_.address(); }

 private:
  Socket socket_;
  std::string server_;
};

class TcpToServer : public ToServer {
 public:
  // Dials until the relay listens (it may still be starting), for at most 10 s.
  static Result<std::unique_ptr<TcpToServer>> dial(const std::string& server) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto c = platform::TcpConn::dial(server, 2s);
      if (c) return std::unique_ptr<TcpToServer>(new TcpToServer(std::move(*c)));
      if (std::chrono::steady_clock::now() > until) return err(c.error());
      std::this_thread::sleep_for(50ms);
    }
  }
  ~TcpToServer() override { (void)conn_->close(); }

  Status send(std::span<const std::uint8_t> bytes) override { return conn_->write(bytes); }
  std::optional<Bytes> next(std::chrono::steady_clock::time_point until) override {
    std::vector<std::uint8_t> chunk(4096);
    for (;;) {
      auto size = streamFrameSize(buffer_);
      if (!size) {
        ADD_FAILURE() << size.error().message();
        return std::nullopt;
      }
      if (*size && **size <= buffer_.size()) {
        Bytes frame(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(**size));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(**size));
        return frame;
      }
      conn_->setReadDeadline(until);
      auto n = conn_->read(chunk);
      if (!n || *n == 0) return std::nullopt;
      buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }
  bool stream() const override { return true; }
  std::string localAddress() const override { return conn_->localAddress(); }

 private:
  explicit TcpToServer(std::unique_ptr<platform::TcpConn> conn) : conn_(std::move(conn)) {}
  std::unique_ptr<platform::TcpConn> conn_;
  Bytes buffer_;
};

class CoturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string program = testing::turnserverProgram();
    if (program.empty()) GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
    server_ = std::make_unique<Coturn>(program, "reach");
    ASSERT_TRUE(server_->started());
  }

  // Sends `request` until an answer with its transaction id comes: over UDP every 500 ms for
  // at most 10 s (coturn may still be starting), over TCP once.
  Result<StunMessage> ask(ToServer& to, const Result<Bytes>& request) {
    if (!request) return err(request.error());
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto sent = to.send(*request); !sent) return err(sent.error());
      const auto again = to.stream() ? until : std::chrono::steady_clock::now() + 500ms;
      while (auto d = to.next(again)) {
        if (d->size() >= 20 && std::equal(request->begin() + 8, request->begin() + 20, d->begin() + 8)) {
          return decodeStun(*d);
        }
      }
    }
    return err("no answer from coturn; its log:\n" + server_->log());
  }

  // Allocates on the relay over `client`, lets a UDP peer in through a permission and a
  // channel, and carries datagrams through it both ways.
  void relayBothWays(ToServer& client) {
    Socket peer;
    ASSERT_TRUE(peer.ok());
    const bool stream = client.stream();

    // The first Allocate goes without credentials and learns the realm and nonce.
    auto challenge = ask(client, allocateRequest(newTransactionId(), nullptr));
    ASSERT_TRUE(challenge) << challenge.error().message();
    ASSERT_EQ(challenge->cls, StunClass::error);
    ASSERT_TRUE(challenge->errorCode);
    EXPECT_EQ(challenge->errorCode->code, 401);
    ASSERT_TRUE(challenge->realm && challenge->nonce);
    EXPECT_EQ(*challenge->realm, testing::kRealm);

    TurnAuth auth = restCredentials();
    auth.nonce = *challenge->nonce;

    // A wrong password is refused. (The same user name: the relay ties this address to the
    // first name it was asked with.)
    TurnAuth wrong = auth;
    wrong.key = longTermKey(auth.username, auth.realm, "not the password");
    auto refused = ask(client, allocateRequest(newTransactionId(), &wrong));
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_EQ(refused->cls, StunClass::error);
    EXPECT_EQ(refused->errorCode ? refused->errorCode->code : 0, 401);
    auto allocated = ask(client, allocateRequest(newTransactionId(), &auth, 600));
    ASSERT_TRUE(allocated) << allocated.error().message();
    ASSERT_EQ(allocated->cls, StunClass::success)
        << (allocated->errorCode ? std::to_string(allocated->errorCode->code) + " " + allocated->errorCode->reason : "");
    EXPECT_TRUE(verifyIntegrity(*allocated, auth.key));
    ASSERT_TRUE(allocated->xorRelayedAddress);
    ASSERT_TRUE(allocated->xorMappedAddress);
    EXPECT_EQ(allocated->xorMappedAddress->text(), client.localAddress());
    EXPECT_EQ(allocated->xorRelayedAddress->ipText(), "127.0.0.1");
    ASSERT_TRUE(allocated->lifetime);
    EXPECT_GT(*allocated->lifetime, 0u);
    const std::string relayed = allocated->xorRelayedAddress->text();

    const auto peerAddress = *parseTransportAddress(peer.address());
    const TransportAddress peers[] = {peerAddress};
    auto permitted = ask(client, createPermissionRequest(newTransactionId(), auth, peers));
    ASSERT_TRUE(permitted) << permitted.error().message();
    ASSERT_EQ(permitted->cls, StunClass::success);
    EXPECT_TRUE(verifyIntegrity(*permitted, auth.key));

    auto bound = ask(client, channelBindRequest(newTransactionId(), auth, 0x4000, peerAddress));
    ASSERT_TRUE(bound) << bound.error().message();
    ASSERT_EQ(bound->cls, StunClass::success);

    const auto soon = [] { return std::chrono::steady_clock::now() + 10s; };
    // Client to peer through the channel: the peer sees it come from the relayed address.
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(client.send(*encodeChannelData(0x4000, hello, stream)));
    auto atPeer = peer.next(soon());
    ASSERT_TRUE(atPeer);
    EXPECT_EQ(atPeer->bytes, hello);
    EXPECT_EQ(atPeer->from, relayed);

    // Peer to client: it arrives as ChannelData on the channel bound (padded over TCP).
    const Bytes world = {'w', 'o', 'r', 'l', 'd', '!'};
    ASSERT_TRUE(peer.send(world, relayed));
    auto atClient = client.next(soon());
    ASSERT_TRUE(atClient);
    if (!stream) {
      EXPECT_EQ(classifyDatagram(*atClient), DatagramKind::channelData);
    }
    auto framed = parseChannelData(*atClient, stream);
    ASSERT_TRUE(framed) << framed.error().message();
    EXPECT_EQ(framed->channel, 0x4000);
    EXPECT_EQ(Bytes(framed->data.begin(), framed->data.end()), world);

    // A Send indication reaches the peer too.
    const Bytes indicated = {'s', 'e', 'n', 't'};
    ASSERT_TRUE(client.send(*sendIndication(newTransactionId(), peerAddress, indicated)));
    auto sent = peer.next(soon());
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->bytes, indicated);

    // Released.
    auto released = ask(client, refreshRequest(newTransactionId(), auth, 0));
    ASSERT_TRUE(released) << released.error().message();
    EXPECT_EQ(released->cls, StunClass::success);
  }

  std::unique_ptr<Coturn> server_;
};

TEST_F(CoturnTest, BindingLearnsTheMappedAddress) {
  Socket s;
  ASSERT_TRUE(s.ok());
  TransactionOptions options;
  options.limit = 15s;  // coturn may take a moment to listen
  const std::string server = server_->address();
  BindingTransaction t([&](std::span<const std::uint8_t> b) { return s.send(b, server); }, options);
  t.start(std::chrono::steady_clock::now());
  while (!t.done()) {
    if (auto d = s.next(t.deadline())) {
      t.receive(d->bytes);
    } else {
      t.poll(std::chrono::steady_clock::now());
    }
  }
  ASSERT_TRUE(*t.result()) << t.result()->error().message() << "\ncoturn's log:\n" << server_->log();
  // On loopback there is no NAT: the server sees the socket's own address.
  EXPECT_EQ(**t.result(), s.address());
}

TEST_F(CoturnTest, AllocationOverUdpRelaysThroughAChannelBothWays) {
  UdpToServer client(server_->address());
  ASSERT_TRUE(client.ok());
  relayBothWays(client);
}

TEST_F(CoturnTest, AllocationOverTcpRelaysThroughAChannelBothWays) {
  auto client = TcpToServer::dial(server_->address());
  ASSERT_TRUE(client) << client.error().message();
  relayBothWays(**client);
}

}  // namespace
}  // namespace korvane::reach
#endif
