#pragma once
#include <cstdint>

namespace tavirin {

// The peer port of this system: api2 and the gRPC peer service share it, and the multicast
// announcements go to it too.
inline constexpr std::uint16_t peer_port = 37789;

}  // namespace tavirin
