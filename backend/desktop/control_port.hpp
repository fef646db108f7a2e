#pragma once
#include <cstdint>

namespace tavirin::desktop {

// Where the control server listens on 127.0.0.1.
inline constexpr std::uint16_t control_port = 37788;

}  // namespace tavirin::desktop
