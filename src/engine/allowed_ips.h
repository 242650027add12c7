// The allowed-IPs table: prefixes of IPv4 and IPv6 mapped to a peer, with longest-prefix
// match. One hash map per prefix length, probed from the longest length in use, keeps
// lookups to a few probes in practice. Not thread-safe: the device guards it.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "engine/ip.h"

namespace korvane::engine {

template <class Value>
class AllowedIps {
 public:
  // Adds `prefix`, taking it from any other value that held it.
  void insert(const Prefix& prefix, Value v) {
    auto& fam = family(prefix.address.family);
    fam.maps[prefix.length][keyOf(prefix.address)] = v;
    fam.used.set(prefix.length);
  }

  void removeValue(Value v) {
    for (auto* fam : {&v4_, &v6_}) {
      for (int len = 0; len <= 128; ++len) {
        auto& m = fam->maps[len];
        std::erase_if(m, [&](const auto& kv) { return kv.second == v; });
        if (m.empty()) fam->used.reset(len);
      }
    }
  }

  void clear() {
    v4_ = Family{};
    v6_ = Family{};
  }

  // The value whose prefix is the longest one containing `ip`, or Value{}.
  Value lookup(const IpAddress& ip) const {
    const auto& fam = ip.family == 4 ? v4_ : v6_;
    int maxLen = ip.family == 4 ? 32 : 128;
    if (fam.used.none()) return Value{};
    for (int len = maxLen; len >= 0; --len) {
      if (!fam.used.test(len)) continue;
      auto it = fam.maps[len].find(keyOf(maskAddress(ip, len)));
      if (it != fam.maps[len].end()) return it->second;
    }
    return Value{};
  }

  // Every prefix of `v`, IPv4 first, longer prefixes first.
  std::vector<Prefix> prefixesOf(Value v) const {
    std::vector<Prefix> out;
    for (std::uint8_t f : {std::uint8_t(4), std::uint8_t(6)}) {
      const auto& fam = f == 4 ? v4_ : v6_;
      for (int len = f == 4 ? 32 : 128; len >= 0; --len) {
        for (const auto& [k, val] : fam.maps[len]) {
          if (val != v) continue;
          Prefix p;
          p.address.family = f;
          std::memcpy(p.address.bytes.data(), &k.hi, 8);
          std::memcpy(p.address.bytes.data() + 8, &k.lo, 8);
          p.length = len;
          out.push_back(p);
        }
      }
    }
    return out;
  }

 private:
  struct Key128 {
    std::uint64_t hi = 0, lo = 0;
    bool operator==(const Key128&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key128& k) const noexcept {
      return std::size_t(k.hi * 0x9e3779b97f4a7c15ull ^ (k.lo + 0x632be59bd9b4e019ull + (k.hi << 6)));
    }
  };
  struct Family {
    std::array<std::unordered_map<Key128, Value, KeyHash>, 129> maps;
    std::bitset<129> used;
  };
  static Key128 keyOf(const IpAddress& ip) {
    Key128 k;
    std::memcpy(&k.hi, ip.bytes.data(), 8);
    std::memcpy(&k.lo, ip.bytes.data() + 8, 8);
    return k;
  }
  Family& family(std::uint8_t f) { return f == 4 ? v4_ : v6_; }

  Family v4_, v6_;
};

}  // namespace korvane::engine
