/*
 * Implements the token bucket with tokens counted in nanoseconds, so elapsed time is added as it
 * is.
 */
#include "engine/rate_limiter.h"

#include <algorithm>

namespace korvane::engine {
namespace {
// 50,000,000 ns per message; a full bucket holds 250,000,000.
constexpr std::int64_t kCost = 1000000000 / RateLimiter::kPerSecond;
constexpr std::int64_t kMax = kCost * RateLimiter::kBurst;
}  // namespace

void RateLimiter::collect(Time now) {
  std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last > std::chrono::seconds(1); });
  lastCollect_ = now;
}

bool RateLimiter::allow(const IpAddress& ip, Time now) {
  // A clock that stepped back also triggers a collection, which resets the reference time.
  if (isZero(lastCollect_) || now - lastCollect_ > std::chrono::seconds(1) || now < lastCollect_) collect(now);
  // One IPv6 host usually holds a whole /64: its addresses share one bucket.
  IpAddress key = ip;
  if (key.family == 6) std::fill(key.bytes.begin() + 8, key.bytes.end(), 0);
  // A new bucket starts full, less this message.
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{kMax - kCost, now});
  if (fresh) return true;
  Bucket& b = it->second;
  std::int64_t elapsed = std::max<std::int64_t>(0, (now - b.last).count());
  b.tokens = std::min(kMax, b.tokens + elapsed);
  b.last = now;
  // After an emptied bucket, 49 ms is refused and 50 ms passes.
  if (b.tokens < kCost) return false;
  b.tokens -= kCost;
  return true;
}

}  // namespace korvane::engine
