// Helpers for tests on the Windows packet device: the stand-in wintun.dll's test functions
// (inject, take, end a session), and ICMP echo packets. Test helper only; thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

#include "engine/engine_test_util.h"
#include "engine/tun/windows/wintun_api.h"

namespace korvane::engine::testing {

// The stand-in's side of the wire.
struct Standin {
  using InjectFn = BOOL(WINAPI*)(LPCWSTR, const BYTE*, DWORD);
  using TakeFn = DWORD(WINAPI*)(LPCWSTR, BYTE*, DWORD, DWORD);
  using EndFn = BOOL(WINAPI*)(LPCWSTR);
  using InfoFn = BOOL(WINAPI*)(LPCWSTR, WCHAR*, DWORD, DWORD*);
  InjectFn inject = nullptr;
  TakeFn take = nullptr;
  EndFn end = nullptr;
  InfoFn info = nullptr;

  static const Standin& get() {
    static const Standin s = [] {
      Standin s;
      // Found by the device's own loader: beside this program.
      EXPECT_TRUE(wintun::load()) << "stand-in wintun.dll not found";
      HMODULE m = ::GetModuleHandleW(L"wintun.dll");
      auto fn = [&](const char* name) { return reinterpret_cast<void*>(::GetProcAddress(m, name)); };
      s.inject = reinterpret_cast<InjectFn>(fn("StandinInject"));
      s.take = reinterpret_cast<TakeFn>(fn("StandinTake"));
      s.end = reinterpret_cast<EndFn>(fn("StandinEndSession"));
      s.info = reinterpret_cast<InfoFn>(fn("StandinAdapterInfo"));
      EXPECT_TRUE(s.inject && s.take && s.end && s.info) << "wintun.dll beside the test is not the stand-in";
      return s;
    }();
    return s;
  }
  // The next packet the program sent into the adapter's ring, or empty after `wait`.
  std::vector<std::uint8_t> takeFrom(const wchar_t* adapter, std::chrono::milliseconds wait) const {
    std::vector<std::uint8_t> buf(65536);
    DWORD n = take(adapter, buf.data(), DWORD(buf.size()), DWORD(wait.count()));
    buf.resize(n);
    return buf;
  }
};

inline std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += std::uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return std::uint16_t(~sum);
}

inline void fillChecksums(std::vector<std::uint8_t>& p) {
  p[10] = p[11] = 0;
  const std::uint16_t ip = checksum(p.data(), 20);
  p[10] = std::uint8_t(ip >> 8);
  p[11] = std::uint8_t(ip);
  p[22] = p[23] = 0;
  const std::uint16_t icmp = checksum(p.data() + 20, p.size() - 20);
  p[22] = std::uint8_t(icmp >> 8);
  p[23] = std::uint8_t(icmp);
}

// An ICMP echo request (type 8) or reply (type 0) with `payload` bytes of data.
inline std::vector<std::uint8_t> icmpEcho(const char* src, const char* dst, std::uint8_t type, std::uint16_t seq,
                                   std::size_t payload) {
  auto p = ipv4Packet(src, dst, 8 + payload);
  p[9] = 1;  // ICMP
  // Identification 0, don't fragment, offset 0: a host would take anything else for a fragment.
  p[4] = p[5] = p[7] = 0;
  p[6] = 0x40;
  p[20] = type;
  p[21] = 0;
  p[24] = 0x4b;
  p[25] = 0x56;
  p[26] = std::uint8_t(seq >> 8);
  p[27] = std::uint8_t(seq);
  fillChecksums(p);
  return p;
}

// What a host answers to an echo request: addresses swapped, type 0.
inline std::vector<std::uint8_t> echoReplyTo(std::vector<std::uint8_t> p) {
  for (int i = 0; i < 4; ++i) std::swap(p[12 + i], p[16 + i]);
  p[20] = 0;
  fillChecksums(p);
  return p;
}

}  // namespace korvane::engine::testing
