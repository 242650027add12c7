// Keys and peers for the tunnel driver's tests. Test helper only.
#pragma once

#include <string>
#include <vector>

#include "types/records.h"

namespace korvane::wg::testing {

// Standard base64 keys of 32 bytes (all 0x01 to 0x04) and their hex; one of 31 bytes.
inline constexpr const char* kKey1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
inline constexpr const char* kHex1 = "0101010101010101010101010101010101010101010101010101010101010101";
inline constexpr const char* kKey2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
inline constexpr const char* kHex2 = "0202020202020202020202020202020202020202020202020202020202020202";
inline constexpr const char* kKey3 = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";
inline constexpr const char* kHex3 = "0303030303030303030303030303030303030303030303030303030303030303";
inline constexpr const char* kKey4 = "BAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=";
inline constexpr const char* kHex4 = "0404040404040404040404040404040404040404040404040404040404040404";
inline constexpr const char* kShortKey = "BQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQ==";

inline types::Peer peer(std::string id, std::string name, std::string key, std::string ip,
                        std::vector<std::string> endpoints = {}) {
  types::Peer p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.PublicKey = std::move(key);
  p.VirtualIP = std::move(ip);
  p.Endpoints = std::move(endpoints);
  return p;
}

}  // namespace korvane::wg::testing
