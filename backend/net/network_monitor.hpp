#pragma once
// The default-route monitor: a thread of its own that watches the route table of the namespace
// it was started in and reports each new inet of the default interface through a bounded queue.
// It ends when the default route goes (or listing fails), and also once its reader is gone:
// dropping the NetworkMonitor stops and joins the thread, so no thread outlives its reader.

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
    NetworkMonitor(async::QueueReceiver<Ipv4Inet> receiver, std::shared_ptr<StopFlag> stop,
                   std::thread thread);
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;
    ~NetworkMonitor();

    // The next new inet; nothing once the monitor ended and every queued value was taken.
    asio::awaitable<std::optional<Ipv4Inet>> next();

private:
    async::QueueReceiver<Ipv4Inet> receiver_;
    std::shared_ptr<StopFlag> stop_;
    std::thread thread_;
};

// Starts the monitor with `initial` as the inet the first change is compared with. Fails when
// the kernel's notices cannot be subscribed to (or no descriptor is left for the stop).
Result<std::unique_ptr<NetworkMonitor>> spawn_network_monitor(Ipv4Inet initial);

// The stream behind OsServices::start_interface_monitor: after each change a freshly read list
// (an empty one when listing fails); it ends when the monitor ends. It starts from
// monitor_start(interfaces): the entry that carries the default route.
Result<std::unique_ptr<InterfaceStream>> start_interface_monitor(NetworkInterfaces interfaces);

}  // namespace tavirin::net
