#pragma once
// The body of the default-route monitor thread: every 100 ms it looks for route or address
// notices; after one it reads the default interface's inet and passes on each change.

#include <chrono>
#include <functional>

#include "core/network_interface.hpp"
#include "net/route_events.hpp"
#include "net/stop_flag.hpp"

namespace tavirin::net {

// The monitor polls rather than blocks so that stop requests and a reader that left are seen
// within one period; notices that come within one period are handled as one change.
inline constexpr std::chrono::milliseconds route_poll_period{100};

struct RouteWatchHooks {
    // Offers a changed inet to the reader without waiting; a full queue drops it.
    std::function<void(const Ipv4Inet&)> offer;
    // True once nobody reads any more.
    std::function<bool()> reader_gone;
};

// Runs until stop is requested, the reader is gone, reading notices fails, or a change leaves
// no default interface (listing fails or no listed interface has the default route). Logs at
// trace level under "tavirin::net::win".
void watch_default_route(RouteEvents& events, Ipv4Inet current, StopFlag& stop,
                         const RouteWatchHooks& hooks);

}  // namespace tavirin::net
