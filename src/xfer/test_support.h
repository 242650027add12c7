// Helpers for the file drop tests: waiting for a condition, sources in memory, and a pair of
// services on two loopback addresses that play two devices of the mesh.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "platform/tcp.h"
#include "platform/test_pattern.h"
#include "platform/test_temp_dir.h"
#include "xfer/service.h"

namespace korvane::xfer::testing {

// Generous: CI machines are slow, and under Wine slower still.
inline bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Hands out its bytes; after `gateAt` bytes it waits until open() is called (or forever).
class MemorySource : public Source {
 public:
  explicit MemorySource(std::string data, std::size_t gateAt = std::string::npos)
      : data_(std::move(data)), gateAt_(gateAt) {}
  Result<std::size_t> read(std::span<std::uint8_t> b) override {
    std::unique_lock lock(gate_->m);
    if (pos_ >= gateAt_) gate_->cv.wait(lock, [&] { return gate_->open; });
    std::size_t n = std::min(b.size(), data_.size() - pos_);
    if (pos_ < gateAt_) n = std::min(n, gateAt_ - pos_);
    std::copy_n(data_.data() + pos_, n, b.data());
    pos_ += n;
    return n;
  }
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
      std::lock_guard lock(m);
      open = true;
      cv.notify_all();
    }
  };
  std::shared_ptr<Gate> gate() const { return gate_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t gateAt_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// Hands out the bytes of a file the way a staged upload does, so the file itself can be sent.
class FileSource : public Source {
 public:
  explicit FileSource(std::unique_ptr<platform::File> file) : file_(std::move(file)) {}
  Result<std::size_t> read(std::span<std::uint8_t> b) override { return file_->read(b); }
  platform::File* file() override { return file_.get(); }

 private:
  std::unique_ptr<platform::File> file_;
};

using platform::testing::patternBytes;

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> filesIn(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A port free on 127.0.0.1 right now; both test devices listen on it, each on its address.
inline int freePort() {
  auto ln = platform::TcpListener::listen("127.0.0.1:0");
  EXPECT_TRUE(ln);
  const std::string at = (*ln)->localAddress();
  return std::stoi(at.substr(at.rfind(':') + 1));
}

inline Options quickOptions(int port) {
  Options o;
  o.port = port;
  o.limits.connect = std::chrono::seconds(10);
  o.limits.header = std::chrono::seconds(10);
  o.limits.decide = std::chrono::seconds(60);
  o.limits.answer = std::chrono::seconds(90);
  o.limits.stall = std::chrono::seconds(20);
  return o;
}

// An incoming offer of a 12.3 MB file from the user's own "laptop" as it waits for an answer.
inline Item waitingOffer(std::string name) {
  Item i;
  i.id = "t1";
  i.name = std::move(name);
  i.peer = "laptop";
  i.peerIP = "100.64.0.9";
  i.peerAccount = "lin";
  i.peerOwn = true;
  i.direction = "recv";
  i.total = 12897485;
  i.status = "waiting";
  return i;
}

inline std::optional<Item> findItem(const Service& s, const std::string& id) {
  for (auto& it : s.Items()) {
    if (it.id == id) return it;
  }
  return std::nullopt;
}

inline bool isFinal(const std::string& status) {
  return status == "done" || status == "error" || status == "cancelled" || status == "rejected";
}

// The item once it has ended (an empty item when it never does).
inline Item finalItem(const Service& s, const std::string& id) {
  std::optional<Item> it;
  EXPECT_TRUE(waitFor([&] {
    it = findItem(s, id);
    return it && isFinal(it->status);
  })) << "item " << id << " never ended";
  return it.value_or(Item{});
}

// The first item the service lists, once it lists one.
inline std::optional<Item> firstItem(const Service& s) {
  std::optional<Item> one;
  waitFor([&] {
    auto items = s.Items();
    if (items.empty()) return false;
    one = items.front();
    return true;
  });
  return one;
}

// Device "alpha" on 127.0.0.1 and device "beta" on 127.0.0.2, each allowing the other.
struct Pair {
  explicit Pair(Options a, std::optional<Options> b = std::nullopt)
      : alpha(dirA.file("inbox"), [] { return std::map<std::string, PeerInfo>{{"127.0.0.2", {"beta", "", false}}}; }, a),
        beta(dirB.file("inbox"), [] { return std::map<std::string, PeerInfo>{{"127.0.0.1", {"alpha", "", false}}}; },
             b.value_or(a)) {}

  void listen() {
    ASSERT_TRUE(alpha.Listen("127.0.0.1"));
    ASSERT_TRUE(beta.Listen("127.0.0.2"));
  }

  // The single item of beta's list, once there is one.
  std::optional<Item> received() const { return firstItem(beta); }

  Item finalOf(const Service& s, const std::string& id) const { return finalItem(s, id); }

  platform::testing::TempDir dirA;
  platform::testing::TempDir dirB;
  Service alpha;
  Service beta;
};

// A raw client from 127.0.0.1 that sends what it is given and reports what comes back.
struct RawClient {
  explicit RawClient(int port, const std::string& to = "127.0.0.2") {
    auto c = platform::TcpConn::dial(joinHostPort(to, port), std::chrono::seconds(10));
    EXPECT_TRUE(c);
    if (c) conn = std::move(*c);
  }
  void put(std::string_view bytes) { ASSERT_TRUE(conn->write(bytesOf(bytes))); }
  // Reads until the end of the stream: what arrived, or nullopt when it did not end in time.
  std::optional<std::string> drain(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    conn->setReadDeadline(std::chrono::steady_clock::now() + limit);
    std::string got;
    for (;;) {
      std::uint8_t b[256];
      auto n = conn->read(b);
      if (!n) return n.error().contains("timeout") ? std::nullopt : std::optional<std::string>(got);
      if (*n == 0) return got;
      got.append(reinterpret_cast<char*>(b), *n);
    }
  }
  std::unique_ptr<platform::TcpConn> conn;
};

inline std::string header(std::string_view name, std::int64_t size) {
  std::string out;
  (void)writeHeader(
      [&](std::span<const std::uint8_t> b) {
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
        return Status{};
      },
      name, size);
  return out;
}

}  // namespace korvane::xfer::testing
