#include "net/route_watch.hpp"

#include <optional>

#include "net/log.hpp"

namespace tavirin::net {

void watch_interfaces(RouteEvents& events, NetworkInterfaces current, const StopFlag& stop,
                      const RouteWatchHooks& hooks, std::chrono::milliseconds retry) {
    auto log = logger("tavirin::net::win");
    // Set while the last listing failed: the watch then wakes after `retry` to list again.
    bool relist = false;
    for (;;) {
        // Asleep until the kernel has news or stop is asked: an idle back end does not wake.
        auto woken = events.wait(stop.fd(), relist ? std::optional(retry) : std::nullopt);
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
        if (!*changed && !relist) continue;
        auto list = hooks.list();
        relist = !list;
        if (!list) {
            log->trace("monitor_default_local_network, listing failed, keeping the last list, {}",
                       list.error().text());
            continue;
        }
        if (*list != current) {
            log->trace("local network changed, emitting it");
            current = std::move(*list);
            hooks.offer(current);
        }
    }
    log->trace("terminating monitor_default_local_network");
}

}  // namespace tavirin::net
