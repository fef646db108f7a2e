#include "net/route_watch.hpp"

#include "net/interface_list.hpp"
#include "net/log.hpp"

namespace tavirin::net {

void watch_default_route(RouteEvents& events, Ipv4Inet current, const StopFlag& stop,
                         const RouteWatchHooks& hooks) {
    auto log = logger("tavirin::net::win");
    for (;;) {
        // Asleep until the kernel has news or stop is asked: an idle back end does not wake.
        auto woken = events.wait(stop.fd());
        if (!woken) {
            log->trace("monitor_default_local_network, error {}", woken.error().text());
            break;
        }
        if (stop.requested() || hooks.reader_gone()) break;
        auto changed = events.drain();
        if (!changed) {
            log->trace("monitor_default_local_network, error {}", changed.error().text());
            break;
        }
        if (!*changed) continue;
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
