/*
 * Runs watch_interfaces on a thread of its own and carries the lists it reports through a bounded
 * queue to a coroutine that awaits next(). The thread holds the sending end, NetworkMonitor the
 * receiving end, and both share the stop flag. start_interface_monitor wraps the monitor as an
 * InterfaceStream, so destroying the stream stops and joins the thread.
 */
#include "net/network_monitor.hpp"

#include <utility>

#include "net/interface_list.hpp"
#include "net/log.hpp"
#include "net/route_events.hpp"
#include "net/route_watch.hpp"

namespace tavirin::net {
namespace {

class MonitorStream final : public InterfaceStream {
public:
    explicit MonitorStream(std::unique_ptr<NetworkMonitor> monitor)
        : monitor_(std::move(monitor)) {}

    asio::awaitable<std::optional<NetworkInterfaces>> next() override { return monitor_->next(); }

private:
    std::unique_ptr<NetworkMonitor> monitor_;
};

}  // namespace

NetworkMonitor::NetworkMonitor(async::QueueReceiver<NetworkInterfaces> receiver,
                               std::shared_ptr<StopFlag> stop, std::thread thread)
    : receiver_(std::move(receiver)), stop_(std::move(stop)), thread_(std::move(thread)) {}

// The stop must be requested before the join, which would otherwise wait for a watch that nobody
// told to end. The join itself cannot be left out: destroying a std::thread that is still joinable
// terminates the process. It blocks the destroying thread meanwhile.
NetworkMonitor::~NetworkMonitor() {
    stop_->request();
    receiver_.close();
    // The stop request wakes the thread, so this returns within one listing.
    if (thread_.joinable()) thread_.join();
}

asio::awaitable<std::optional<NetworkInterfaces>> NetworkMonitor::next() {
    return receiver_.pop();
}

Result<std::unique_ptr<NetworkMonitor>> spawn_network_monitor(NetworkInterfaces initial) {
    logger("tavirin::net::win")
        ->trace("monitor_default_local_network, initial = {}",
                inet_display(monitor_start(initial)));
    // Opened here, on the caller's thread, so that the monitor watches the caller's namespace
    // and a failure reaches the caller.
    auto events = RouteEvents::open();
    if (!events) return std::move(events).error();
    auto made = StopFlag::make();
    if (!made) return std::move(made).error();
    auto stop = std::move(*made);
    auto [sender, receiver] = async::make_queue<NetworkInterfaces>(route_queue_capacity);
    // The thread takes over the sender, the event source and the first list, but copies `stop`,
    // since the monitor needs the same flag to end it.
    std::thread thread([sender = std::move(sender), events = std::move(*events),
                        initial = std::move(initial), stop]() mutable {
        // Dropped when the watch ends, which ends the reader's stream after the queued values.
        auto tx = std::move(sender);
        // The hooks refer to `tx` by reference, which holds because watch_interfaces runs to its
        // end inside this lambda, while `tx` is alive.
        RouteWatchHooks hooks{
            [&tx](const NetworkInterfaces& list) { (void)tx.try_push(list); },
            [&tx] { return tx.is_closed(); },
            list_network_interfaces,
        };
        watch_interfaces(events, std::move(initial), *stop, hooks);
    });
    return std::make_unique<NetworkMonitor>(std::move(receiver), std::move(stop),
                                            std::move(thread));
}

Result<std::unique_ptr<InterfaceStream>> start_interface_monitor(NetworkInterfaces interfaces) {
    auto monitor = spawn_network_monitor(std::move(interfaces));
    if (!monitor) return std::move(monitor).error();
    return std::unique_ptr<InterfaceStream>(std::make_unique<MonitorStream>(std::move(*monitor)));
}

}  // namespace tavirin::net
