#pragma once
// Device names: what a device calls itself in greetings, Hello and SetNamePub, and what the
// user gives it. One limit holds for every name that enters.

#include <cstddef>
#include <string>
#include <string_view>

#include "device_name_limit.hpp"

namespace tavirin {

// The name cut to max_device_name_len bytes at a UTF-8 character boundary; a name that fits is
// kept whole. A name that is not UTF-8 is cut within at most three bytes of the limit. A cut
// name holds only its own bytes, never the storage of the name it came from.
std::string cut_device_name(std::string name);

}  // namespace tavirin
