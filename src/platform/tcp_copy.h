// Sending a file's bytes through a buffer of this process: what a platform's TcpConn does where
// the system cannot move them from the file to the socket itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/file.h"
#include "platform/tcp.h"

namespace korvane::platform::tcp_detail {

inline constexpr std::size_t kFileCopyBuffer = 256 * 1024;

// `buffer` is made on first use and kept for the next calls.
inline std::span<std::uint8_t> copyBuffer(std::vector<std::uint8_t>& buffer) {
  if (buffer.empty()) buffer.resize(kFileCopyBuffer);
  return buffer;
}

inline Result<std::size_t> sendByCopy(TcpConn& conn, File& file, std::size_t max, std::vector<std::uint8_t>& buffer) {
  auto b = copyBuffer(buffer);
  auto n = file.read(b.first(std::min(max, b.size())));
  if (!n || *n == 0) return n;
  if (auto w = conn.write(b.first(*n)); !w) return std::unexpected(w.error());
  return *n;
}

}  // namespace korvane::platform::tcp_detail
