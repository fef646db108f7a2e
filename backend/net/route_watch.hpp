#pragma once
// The body of the interface monitor thread: it sleeps until the kernel reports a route, address
// or link change; after one it lists the interfaces afresh and passes on each list that differs
// from the last one. Notices that came while it was busy are handled as one change.

#include <chrono>
#include <functional>

#include "core/network_interface.hpp"
#include "core/result.hpp"
#include "net/route_events.hpp"
#include "net/stop_flag.hpp"

namespace tavirin::net {

// How long a listing that failed waits before it is tried again, when no notice comes first.
inline constexpr std::chrono::milliseconds relist_delay{1000};

struct RouteWatchHooks {
    // Offers a changed list to the reader without waiting; a full queue drops it.
    std::function<void(const NetworkInterfaces&)> offer;
    // True once nobody reads any more; asked at each wake-up (stop wakes the watch at once).
    std::function<bool()> reader_gone;
    // Lists the interfaces of the watched namespace.
    std::function<Result<NetworkInterfaces>()> list;
};

// Runs until stop is requested, the reader is found gone, or waiting for or reading notices
// fails. The first list that differs from `current` is offered. A listing that fails offers
// nothing, so the reader keeps the last good list; it is tried again after `retry` unless a
// notice comes first. Logs at trace level under "tavirin::net::win".
void watch_interfaces(RouteEvents& events, NetworkInterfaces current, const StopFlag& stop,
                      const RouteWatchHooks& hooks, std::chrono::milliseconds retry = relist_delay);

}  // namespace tavirin::net
