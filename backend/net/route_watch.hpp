#pragma once
// The body of the default-route monitor thread: it sleeps until the kernel reports a route,
// address or link change; after one it reads the default interface's inet and passes on each
// change. Notices that came while it was busy are handled as one change.

#include <functional>

#include "core/network_interface.hpp"
#include "net/route_events.hpp"
#include "net/stop_flag.hpp"

namespace tavirin::net {

struct RouteWatchHooks {
    // Offers a changed inet to the reader without waiting; a full queue drops it.
    std::function<void(const Ipv4Inet&)> offer;
    // True once nobody reads any more; asked at each wake-up (stop wakes the watch at once).
    std::function<bool()> reader_gone;
};

// Runs until stop is requested, the reader is found gone, waiting for or reading notices fails,
// or a change leaves no default interface (listing fails or no listed interface has the default
// route). Logs at trace level under "tavirin::net::win".
void watch_default_route(RouteEvents& events, Ipv4Inet current, const StopFlag& stop,
                         const RouteWatchHooks& hooks);

}  // namespace tavirin::net
