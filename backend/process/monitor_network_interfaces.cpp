// monitor_network_interfaces: the stored interface list follows the platform's change stream.
#include <fmt/format.h>

#include <algorithm>

#include "async/select.hpp"
#include "core/os_services.hpp"
#include "core/storage.hpp"
#include "core/ta_error.hpp"
#include "net/log.hpp"
#include "process/log_target.hpp"
#include "process/network_interfaces.hpp"
#include "process/tasks.hpp"

namespace tavirin::process {

namespace {

std::string debug_list(const NetworkInterfaces& interfaces) {
    std::string text = "[";
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        if (i > 0) text += ", ";
        text += debug_string(interfaces[i]);
    }
    return text + "]";
}

}  // namespace

std::chrono::steady_clock::duration next_backoff(std::chrono::steady_clock::duration current,
                                                 const MonitorBackoff& backoff) {
    return std::min(current * 2, backoff.most);
}

asio::awaitable<void> monitor_network_interfaces(std::shared_ptr<Storage> storage,
                                                 MonitorBackoff backoff) {
    auto log = net::logger(process_log_target);
    auto os = storage->os_services();
    auto delay = backoff.first;
    for (;;) {
        // Nobody watched since the last stream ended (or since the list was first taken): the
        // stream starts from the list as it is now, not from the stored one, which may name a
        // link that has gone and come back meanwhile.
        auto start = co_await os->list_interfaces();
        NetworkInterfaces from = start ? std::move(*start) : storage->interfaces();
        auto stream = os->start_interface_monitor(from);
        if (!stream) {
            log->error("unable to get os network interfaces, restart the program, {}",
                       error_display(stream.error()));
            co_return;
        }
        // The stream is subscribed now, so a change after this listing reaches it, and one
        // before is in the listing.
        auto listed = co_await os->list_interfaces();
        const bool start_moved = listed && *listed != from;
        if (listed && *listed != storage->interfaces()) {
            log->trace("network interfaces changed {}", debug_list(*listed));
            storage->set_interfaces(std::move(*listed));
        }
        // The list changed between the two listings: the stream would compare the next change
        // with a list that is no more, so it starts again from the new one.
        if (start_moved) continue;
        bool delivered = false;
        for (;;) {
            auto item = co_await (*stream)->next();
            if (!item) break;
            delivered = true;
            log->trace("network interfaces changed {}", debug_list(*item));
            storage->set_interfaces(std::move(*item));
        }
        log->error("os network interfaces monitor stopped, restarting; this occurs on mac");
        if (delivered) delay = backoff.first;
        co_await async::sleep(delay);
        delay = next_backoff(delay, backoff);
    }
}

asio::awaitable<void> monitor_network_interfaces(std::shared_ptr<Storage> storage) {
    return monitor_network_interfaces(std::move(storage), MonitorBackoff{});
}

}  // namespace tavirin::process
