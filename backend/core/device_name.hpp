#pragma once
// Device names: what a device calls itself in greetings, Hello and SetNamePub, and what the
// user gives it. One limit holds for every name that enters.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavirin {

// Bytes of a device name: longer than any name a person types, and short enough that a
// greeting carrying it fits the 8 KiB first read that tells the two peer protocols apart, and
// that a full list of peers and devices stays far below the front end's message limit.
inline constexpr std::size_t max_device_name_len = 255;

// The name cut to max_device_name_len bytes at a UTF-8 character boundary; a name that fits is
// kept whole. A name that is not UTF-8 is cut within at most three bytes of the limit. A cut
// name holds only its own bytes, never the storage of the name it came from.
std::string cut_device_name(std::string name);

}  // namespace tavirin
