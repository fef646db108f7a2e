#pragma once
// The IPv4 route table as the kernel shows it in /proc/net/route.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tavirin::net {

// The interface of the first default route, in table order: a row whose destination is 0.0.0.0
// with a prefix length of 0 (its mask 0.0.0.0); gateway and metric are not looked at. Nothing
// when no row is one.
std::optional<std::string> default_route_interface(std::string_view route_table_text);

// The route table of the calling thread's network namespace. /proc/thread-self is used because
// /proc/net follows the main thread, and a monitor may run in a namespace of its own.
Result<std::string> read_route_table();

}  // namespace tavirin::net
