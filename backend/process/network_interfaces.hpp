#pragma once
// The network interface tasks beyond their start-up declarations (tasks.hpp): the rank by
// which an interface is chosen, and the back-off of the interface monitor's restarts.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "core/network_interface.hpp"

namespace tavirin {
class Storage;
}

namespace tavirin::process {

// Lower is better: Hotspot, Wifi, Ethernet, then Unknown on the default route, Unknown in
// 192/8, in 172/8, any other Unknown, and Cellular last.
int interface_rank(const NetworkInterface& interface);

// The platform's change stream can end (its notices fail): each restart waits, the
// first `first`, every further one twice the one before up to `most`; a stream that delivered
// a list starts the series anew. Each start lists the interfaces, starts the stream from that
// list, lists them again and publishes that list when it differs from the stored one, so no
// change made during a wait is lost.
struct MonitorBackoff {
    std::chrono::steady_clock::duration first = std::chrono::seconds(1);
    std::chrono::steady_clock::duration most = std::chrono::seconds(30);
};

std::chrono::steady_clock::duration next_backoff(std::chrono::steady_clock::duration current,
                                                 const MonitorBackoff& backoff);

asio::awaitable<void> monitor_network_interfaces(std::shared_ptr<Storage> storage,
                                                 MonitorBackoff backoff);

}  // namespace tavirin::process
