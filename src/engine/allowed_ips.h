// The allowed-IPs table: prefixes of IPv4 and IPv6 mapped to a value (the engine's peers),
// with longest-prefix match. A path-compressed binary trie per family, so inserting or
// removing a prefix costs its length, never the size of the table.
// The table is persistent: snapshot() hands out a frozen version that later changes never
// touch (a change copies the nodes on its path instead), so the packet path can read a
// snapshot while "set" goes on. One writer at a time (the device serialises them);
// snapshots are immutable and may be read from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "engine/ip.h"

namespace korvane::engine {

template <class Value>
class AllowedIps {
  struct Node {
    std::shared_ptr<Node> child[2];
    Value value{};
    bool hasValue = false;
    std::uint8_t cidr = 0;
    std::array<std::uint8_t, 16> bits{};  // the prefix, host bits clear
    // The writer's version when this node was made; nodes of older versions are frozen
    // (a snapshot may hold them) and are copied before any change.
    std::uint64_t version = 0;
  };

 public:
  // A frozen version of the table.
  class Snapshot {
   public:
    Snapshot() = default;
    // The value whose prefix is the longest one containing `ip`, or null; valid while the
    // snapshot lives.
    const Value* find(const IpAddress& ip) const { return findIn((ip.family == 4 ? v4_ : v6_).get(), ip); }
    Value lookup(const IpAddress& ip) const {
      const Value* v = find(ip);
      return v ? *v : Value{};
    }

   private:
    friend class AllowedIps;
    Snapshot(std::shared_ptr<const Node> v4, std::shared_ptr<const Node> v6) : v4_(std::move(v4)), v6_(std::move(v6)) {}
    std::shared_ptr<const Node> v4_, v6_;
  };

  // Adds `prefix` (host bits are cleared) for `v`, taking it from any value that held it;
  // returns that value.
  std::optional<Value> insert(const Prefix& prefix, Value v) {
    int cidr = prefix.length;
    auto key = maskAddress(prefix.address, cidr).bytes;
    std::shared_ptr<Node>* slot = &root(prefix.address.family);
    for (;;) {
      Node* n = slot->get();
      if (!n) {
        *slot = leaf(key, cidr, std::move(v));
        return std::nullopt;
      }
      int common = commonBits(n->bits, key, std::min<int>(n->cidr, cidr));
      if (common == n->cidr && n->cidr == cidr) {
        n = own(*slot);
        std::optional<Value> old;
        if (n->hasValue) old = std::move(n->value);
        n->value = std::move(v);
        n->hasValue = true;
        return old;
      }
      if (common == n->cidr) {  // n holds a shorter prefix of ours: go below it
        n = own(*slot);
        slot = &n->child[bitAt(key, n->cidr)];
        continue;
      }
      auto fresh = leaf(key, cidr, std::move(v));
      if (common == cidr) {  // ours is a shorter prefix of n's: it goes above n
        fresh->child[bitAt(n->bits, cidr)] = std::move(*slot);
        *slot = std::move(fresh);
        return std::nullopt;
      }
      // The two part after `common` bits: a node without a value joins them.
      auto fork = std::make_shared<Node>();
      fork->cidr = std::uint8_t(common);
      fork->bits = masked(key, common);
      fork->version = version_;
      fork->child[bitAt(key, common)] = std::move(fresh);
      fork->child[bitAt(n->bits, common)] = std::move(*slot);
      *slot = std::move(fork);
      return std::nullopt;
    }
  }

  // Removes exactly `prefix`; returns the value it had.
  std::optional<Value> remove(const Prefix& prefix) {
    int cidr = prefix.length;
    auto key = maskAddress(prefix.address, cidr).bytes;
    std::shared_ptr<Node>& top = root(prefix.address.family);
    // Find it first, so that a miss copies nothing.
    const Node* n = top.get();
    while (n && n->cidr < cidr && commonBits(n->bits, key, n->cidr) == n->cidr) n = n->child[bitAt(key, n->cidr)].get();
    if (!n || n->cidr != cidr || !n->hasValue || n->bits != key) return std::nullopt;
    std::shared_ptr<Node>* parentSlot = nullptr;
    std::shared_ptr<Node>* slot = &top;
    for (;;) {
      Node* m = own(*slot);
      if (m->cidr == cidr) break;
      parentSlot = slot;
      slot = &m->child[bitAt(key, m->cidr)];
    }
    Node* m = slot->get();
    std::optional<Value> old(std::move(m->value));
    m->value = Value{};
    m->hasValue = false;
    // Keep the trie compressed: a node without a value needs two children, and so may its
    // parent once this one is gone.
    compact(*slot);
    if (parentSlot) compact(*parentSlot);
    return old;
  }

  // The longest match in the table as it stands (the writer's view).
  const Value* find(const IpAddress& ip) const { return findIn((ip.family == 4 ? v4_ : v6_).get(), ip); }

  // The table as it stands; from here on changes copy what they touch.
  Snapshot snapshot() {
    ++version_;
    return Snapshot(v4_, v6_);
  }

  void clear() {
    v4_.reset();
    v6_.reset();
  }

 private:
  static int bitAt(const std::array<std::uint8_t, 16>& a, int i) { return (a[std::size_t(i) / 8] >> (7 - i % 8)) & 1; }

  // How many leading bits a and b share, up to `limit`.
  static int commonBits(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, int limit) {
    int n = 0;
    for (std::size_t i = 0; n < limit; ++i, n += 8) {
      std::uint8_t x = a[i] ^ b[i];
      if (x) {
        n += __builtin_clz(unsigned(x)) - 24;
        break;
      }
    }
    return std::min(n, limit);
  }

  static std::array<std::uint8_t, 16> masked(const std::array<std::uint8_t, 16>& a, int length) {
    IpAddress ip;
    ip.family = 6;
    ip.bytes = a;
    return maskAddress(ip, length).bytes;
  }

  static const Value* findIn(const Node* n, const IpAddress& ip) {
    const Value* best = nullptr;
    int maxBits = ip.family == 4 ? 32 : 128;
    while (n && commonBits(n->bits, ip.bytes, n->cidr) == n->cidr) {
      if (n->hasValue) best = &n->value;
      if (n->cidr >= maxBits) break;
      n = n->child[bitAt(ip.bytes, n->cidr)].get();
    }
    return best;
  }

  std::shared_ptr<Node> leaf(const std::array<std::uint8_t, 16>& key, int cidr, Value v) {
    auto n = std::make_shared<Node>();
    n->cidr = std::uint8_t(cidr);
    n->bits = key;
    n->value = std::move(v);
    n->hasValue = true;
    n->version = version_;
    return n;
  }

  // The node in `slot`, copied first if a snapshot may hold it.
  Node* own(std::shared_ptr<Node>& slot) {
    if (slot->version != version_) {
      auto copy = std::make_shared<Node>(*slot);
      copy->version = version_;
      slot = std::move(copy);
    }
    return slot.get();
  }

  // Drops or bypasses the (owned or empty) node in `slot` if it holds no value and has
  // fewer than two children.
  void compact(std::shared_ptr<Node>& slot) {
    Node* n = slot.get();
    if (!n || n->hasValue || (n->child[0] && n->child[1])) return;
    auto only = n->child[0] ? n->child[0] : n->child[1];
    slot = std::move(only);
  }

  std::shared_ptr<Node>& root(std::uint8_t family) { return family == 4 ? v4_ : v6_; }

  std::shared_ptr<Node> v4_, v6_;
  std::uint64_t version_ = 1;
};

}  // namespace korvane::engine
