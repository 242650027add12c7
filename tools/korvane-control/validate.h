// Checks of what a client sends before anything is stored: sizes, key and address shapes.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/records.h"

namespace korvane::control {

inline constexpr int kMaxDeviceNameChars = 64;
inline constexpr int kMaxUsernameChars = 64;
inline constexpr std::size_t kMaxPasswordBytes = 1024;
inline constexpr std::size_t kMaxEndpoints = 16;
inline constexpr std::size_t kMaxRoutes = 64;
inline constexpr std::size_t kMaxFieldBytes = 256;

// The mesh's address range, 100.64.0.0/10, as host indexes: the address of index i is
// 100.64.0.0 + i.
inline constexpr std::uint32_t kMeshBase = 0x64400000;  // 100.64.0.0
inline constexpr int kMeshPrefix = 10;
inline constexpr const char* kMeshCIDR = "100.64.0.0/10";
std::string meshAddress(std::int64_t index);
// The next usable index after `index` (addresses ending in .0 or .255 are passed over, since
// some systems treat them as broadcast); nullopt once the range is used up.
std::optional<std::int64_t> nextMeshIndex(std::int64_t index);

// The reason a registration request cannot be taken, or nullopt when it can. Account fields
// are judged by the caller, whose answer depends on the call.
std::optional<std::string> checkRequest(const types::RegisterRequest& r);
// Why a user name cannot be given to a new account, or nullopt.
std::optional<std::string> checkNewUsername(std::string_view username);
// Why a subnet cannot be advertised: not CIDR text, host bits set, the whole internet (an exit
// node's job) or overlapping the mesh.
std::optional<std::string> checkRoute(std::string_view cidr);

}  // namespace korvane::control
