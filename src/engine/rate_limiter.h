// Per-source limit on handshake messages that the engine answers while under load: a token
// bucket per IPv4 address or IPv6 /64 (20 a second, bursts of 5), forgotten after a second
// of quiet.
// Not thread-safe: the device guards it.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "base/time.h"
#include "engine/ip.h"

namespace korvane::engine {

class RateLimiter {
 public:
  static constexpr int kPerSecond = 20;
  static constexpr int kBurst = 5;
  bool allow(const IpAddress& ip, Time now);
  std::size_t tracked() const { return buckets_.size(); }

 private:
  struct Bucket {
    std::int64_t tokens;  // in nanoseconds of "cost"; one packet costs 1 s / kPerSecond
    Time last;
  };
  struct Hash {
    std::size_t operator()(const IpAddress& a) const noexcept {
      std::uint64_t h = a.family;
      for (auto b : a.bytes) h = h * 1099511628211ull ^ b;
      return std::size_t(h);
    }
  };
  void collect(Time now);
  std::unordered_map<IpAddress, Bucket, Hash> buckets_;
  Time lastCollect_ = kZeroTime;
};

}  // namespace korvane::engine
