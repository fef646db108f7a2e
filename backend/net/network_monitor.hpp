#pragma once
// The interface monitor: a thread of its own that watches the links, addresses and routes of
// the namespace it was started in and reports each new list of interfaces through a bounded
// queue. It ends once its reader is gone: dropping the NetworkMonitor stops and joins the
// thread, so no thread outlives its reader. It also ends when the kernel's notices can no
// longer be waited for or read.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>

#include "async/queue.hpp"
#include "core/network_interface.hpp"
#include "core/os_services.hpp"
#include "core/result.hpp"
#include "net/stop_flag.hpp"

namespace tavirin::net {

// Changes beyond this many unread ones are dropped; the monitor still moves on.
inline constexpr std::size_t route_queue_capacity = 100;

class NetworkMonitor {
public:
    NetworkMonitor(async::QueueReceiver<NetworkInterfaces> receiver, std::shared_ptr<StopFlag> stop,
                   std::thread thread);
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;
    ~NetworkMonitor();

    // The next new list; nothing once the monitor ended and every queued value was taken.
    asio::awaitable<std::optional<NetworkInterfaces>> next();

private:
    async::QueueReceiver<NetworkInterfaces> receiver_;
    std::shared_ptr<StopFlag> stop_;
    std::thread thread_;
};

// Starts the monitor with `initial` as the list the first change is compared with. Fails when
// the kernel's notices cannot be subscribed to (or no descriptor is left for the stop).
Result<std::unique_ptr<NetworkMonitor>> spawn_network_monitor(NetworkInterfaces initial);

// The stream behind OsServices::start_interface_monitor: after any change of any link, address
// or route, the freshly read list when it differs from the one before (the first from
// `interfaces`); a listing that fails gives nothing and is tried again. It ends when the
// monitor ends.
Result<std::unique_ptr<InterfaceStream>> start_interface_monitor(NetworkInterfaces interfaces);

}  // namespace tavirin::net
