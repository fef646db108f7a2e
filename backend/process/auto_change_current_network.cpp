// auto_change_current_network: when the machine's interfaces change, the selection follows
// them (which restarts the peer side on the new one). Only the user's pick is a choice: a link
// the device selects by itself (at start, or standing in for the chosen one) only stands in
// until the chosen one is back, or until a link that ranks better is listed.
#include <algorithm>

#include "core/storage.hpp"
#include "process/network_interfaces.hpp"
#include "process/tasks.hpp"

namespace tavirin::process {

namespace {

// The listed record of the selection: the link that still holds its address and prefix (its
// name, type and default flag may have changed), the one of the same name first.
const NetworkInterface* listed_selection(const NetworkInterfaces& list,
                                         const NetworkInterface& selected) {
    const NetworkInterface* found = nullptr;
    for (const auto& interface : list) {
        if (interface.inet != selected.inet) continue;
        if (interface.name == selected.name) return &interface;
        if (found == nullptr) found = &interface;
    }
    return found;
}

}  // namespace

std::optional<NetworkInterface> follow_interfaces(const NetworkInterfaces& list,
                                                  const NetworkInterface& current,
                                                  const std::optional<NetworkInterface>& chosen) {
    if (chosen) {
        // By name: a link keeps its name when it goes down, loses its address or is plugged in
        // again, while its address may come back another, and a link plugged in again gets a
        // new index.
        auto chosen_link = std::find_if(list.begin(), list.end(), [&](const NetworkInterface& i) {
            return i.name == chosen->name;
        });
        if (chosen_link != list.end()) {
            // A changed type or default flag alone restarts nothing.
            if (current.name == chosen_link->name && current.inet == chosen_link->inet)
                return std::nullopt;
            return *chosen_link;
        }
    }
    const NetworkInterface* here = listed_selection(list, current);
    // The chosen link's address under another name: the user's link, renamed.
    if (chosen && current.name == chosen->name && here != nullptr) return std::nullopt;
    // The device's own selection: the link the start would pick now, when it ranks better. The
    // selection keeps the rank it was selected with when it ranked better then: a VPN link that
    // takes the default route later leaves it where it is, whatever its kind.
    const NetworkInterface best = initial_network_interface(list);
    if (here == nullptr) return best;
    const int rank_here = std::min(interface_rank(*here), interface_rank(current));
    if (interface_rank(best) < rank_here) return best;
    return std::nullopt;
}

void select_at_start(Storage& storage, const NetworkInterfaces& list) {
    const NetworkInterface picked = initial_network_interface(list);
    storage.reselect_interface(
        [&](const NetworkInterface&, const std::optional<NetworkInterface>&) { return picked; });
}

asio::awaitable<void> auto_change_current_network(std::shared_ptr<Storage> storage) {
    // The list present now counts as seen: the first check is at the first change.
    auto interfaces = storage->subscribe_interfaces();
    for (;;) {
        const bool more = co_await interfaces.changed();
        if (!more) co_return;
        const NetworkInterfaces list = *interfaces.borrow_and_update();
        // Published only when it differs from the selection; the choice stays as it is.
        storage->reselect_interface(
            [&](const NetworkInterface& current, const std::optional<NetworkInterface>& chosen) {
                return follow_interfaces(list, current, chosen);
            });
    }
}

}  // namespace tavirin::process
