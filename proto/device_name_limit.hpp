#pragma once
// The longest device name, shared by both halves: the control service refuses a longer SetName,
// and the settings dialog's name field takes no more.

#include <cstddef>

namespace tavirin {

// Bytes of a device name: longer than any name a person types, and short enough that a
// greeting carrying it fits the 8 KiB first read that tells the two peer protocols apart, and
// that a full list of peers and devices stays far below the front end's message limit.
inline constexpr std::size_t max_device_name_len = 255;

}  // namespace tavirin
