#include "net/route_watch.hpp"

#include "net/interface_list.hpp"
#include "net/log.hpp"

namespace tavirin::net {

void watch_default_route(RouteEvents& events, Ipv4Inet current, StopFlag& stop,
                         const RouteWatchHooks& hooks) {
    auto log = logger("tavirin::net::win");
    while (!stop.requested() && !hooks.reader_gone()) {
        auto changed = events.drain();
        if (!changed) {
            log->trace("monitor_default_local_network, error {}", changed.error().text());
            break;
        }
        if (!*changed) {
            if (stop.wait_for(route_poll_period)) break;
            continue;
        }
        auto inet = default_interface();
        if (!inet || !*inet) break;
        log->trace("monitor_default_local_network, inet = {}", inet_display(**inet));
        if (**inet != current) {
            log->trace("local network changed, emitting it");
            current = **inet;
            hooks.offer(current);
        }
    }
    log->trace("terminating monitor_default_local_network");
}

}  // namespace tavirin::net
