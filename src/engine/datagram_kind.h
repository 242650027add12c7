// What one datagram on the engine's UDP socket is: WireGuard, STUN, or TURN ChannelData, which
// share the socket so that what STUN learns and what a relay carries use WireGuard's own NAT
// mapping. The relay codecs' own sorting (header-only), so that the engine and the relay client
// never disagree on a datagram. Pure function; thread-safe.
#pragma once

#include <cstddef>

#include "reach/classify.h"

namespace korvane::engine {

using reach::classifyDatagram;
using reach::DatagramKind;

inline constexpr std::size_t kChannelDataHeaderSize = 4;

}  // namespace korvane::engine
