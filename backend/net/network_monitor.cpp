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

    asio::awaitable<std::optional<NetworkInterfaces>> next() override {
        // The value only says that something changed; the list is read afresh.
        auto change = co_await monitor_->next();
        if (!change) co_return std::nullopt;
        auto list = list_network_interfaces();
        co_return list ? std::move(*list) : NetworkInterfaces{};
    }

private:
    std::unique_ptr<NetworkMonitor> monitor_;
};

}  // namespace

NetworkMonitor::NetworkMonitor(async::QueueReceiver<Ipv4Inet> receiver,
                               std::shared_ptr<StopFlag> stop, std::thread thread)
    : receiver_(std::move(receiver)), stop_(std::move(stop)), thread_(std::move(thread)) {}

NetworkMonitor::~NetworkMonitor() {
    stop_->request();
    receiver_.close();
    // The stop request wakes the thread, so this returns within one listing.
    if (thread_.joinable()) thread_.join();
}

asio::awaitable<std::optional<Ipv4Inet>> NetworkMonitor::next() {
    return receiver_.pop();
}

Result<std::unique_ptr<NetworkMonitor>> spawn_network_monitor(Ipv4Inet initial) {
    logger("tavirin::net::win")
        ->trace("monitor_default_local_network, initial = {}", inet_display(initial));
    // Opened here, on the caller's thread, so that the monitor watches the caller's namespace
    // and a failure reaches the caller.
    auto events = RouteEvents::open();
    if (!events) return std::move(events).error();
    auto made = StopFlag::make();
    if (!made) return std::move(made).error();
    auto stop = std::move(*made);
    auto [sender, receiver] = async::make_queue<Ipv4Inet>(route_queue_capacity);
    std::thread thread(
        [sender = std::move(sender), events = std::move(*events), initial, stop]() mutable {
            // Dropped when the watch ends, which ends the reader's stream after the queued values.
            auto tx = std::move(sender);
            RouteWatchHooks hooks{
                [&tx](const Ipv4Inet& inet) { (void)tx.try_push(inet); },
                [&tx] { return tx.is_closed(); },
            };
            watch_default_route(events, initial, *stop, hooks);
        });
    return std::make_unique<NetworkMonitor>(std::move(receiver), std::move(stop),
                                            std::move(thread));
}

Result<std::unique_ptr<InterfaceStream>> start_interface_monitor(NetworkInterfaces interfaces) {
    auto monitor = spawn_network_monitor(monitor_start(interfaces));
    if (!monitor) return std::move(monitor).error();
    return std::unique_ptr<InterfaceStream>(std::make_unique<MonitorStream>(std::move(*monitor)));
}

}  // namespace tavirin::net
