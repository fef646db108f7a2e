// auto_change_current_network: when the machine's interfaces change, the selection follows
// them (which restarts the peer side on the new one). Only the user's pick is a choice: a link
// the device selects by itself (at start, or standing in for the chosen one) only stands in
// until the chosen one is back, or until a link that ranks better is listed. After an outage the
// device comes back to its own link.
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

// The listed record of a link known by its name, at whatever address it holds now.
const NetworkInterface* listed_link(const NetworkInterfaces& list, const std::string& name) {
    auto found = std::find_if(list.begin(), list.end(),
                              [&](const NetworkInterface& i) { return i.name == name; });
    return found == list.end() ? nullptr : &*found;
}

// A link keeps the rank it was selected with when it ranked better then: a VPN link that takes
// the default route later does not outrank it, whatever its kind.
int rank_since(const NetworkInterface& now, const NetworkInterface& when_selected) {
    return std::min(interface_rank(now), interface_rank(when_selected));
}

bool same_link(const NetworkInterface& a, const NetworkInterface& b) {
    return a.name == b.name && a.inet == b.inet;
}

}  // namespace

std::optional<NetworkInterface> follow_interfaces(const NetworkInterfaces& list,
                                                  const NetworkInterface& current,
                                                  const std::optional<NetworkInterface>& chosen,
                                                  OwnLink& own) {
    if (chosen) {
        // By name: a link keeps its name when it goes down, loses its address or is plugged in
        // again, while its address may come back another, and a link plugged in again gets a
        // new index.
        if (const NetworkInterface* chosen_link = listed_link(list, chosen->name)) {
            // A changed type or default flag alone restarts nothing.
            if (same_link(current, *chosen_link)) return std::nullopt;
            return *chosen_link;
        }
    }
    const NetworkInterface* here = listed_selection(list, current);
    const bool on_chosen = chosen && current.name == chosen->name;
    // The chosen link's address under another name: the user's link, renamed.
    if (on_chosen && here != nullptr) return std::nullopt;
    // The start's pick: the first selection this task sees that is neither the user's nor the
    // placeholder.
    if (!own && !on_chosen && current != default_loopback_interface()) own = current;
    // The device's own selection: its own link whenever that is listed, unless the start would
    // now pick a link that ranks better than it; else the link the start would pick now, when
    // the selection is gone or that link ranks better.
    const NetworkInterface best = initial_network_interface(list);
    const NetworkInterface* target = &best;
    const NetworkInterface* own_link = own ? listed_link(list, own->name) : nullptr;
    if (own_link != nullptr && interface_rank(best) >= rank_since(*own_link, *own)) {
        target = own_link;
    } else if (here != nullptr && interface_rank(best) >= rank_since(*here, current)) {
        return std::nullopt;
    }
    if (same_link(current, *target)) return std::nullopt;
    // The device's own link is the one it moves to when that ranks better than its own link
    // did; a stand-in that ranks no better leaves it as it is.
    if (!list.empty() && (!own || interface_rank(*target) < interface_rank(*own))) own = *target;
    return *target;
}

void select_at_start(Storage& storage, const NetworkInterfaces& list) {
    const NetworkInterface picked = initial_network_interface(list);
    storage.reselect_interface(
        [&](const NetworkInterface&, const std::optional<NetworkInterface>&) { return picked; });
}

asio::awaitable<void> auto_change_current_network(std::shared_ptr<Storage> storage) {
    // The list present now counts as seen: the first check is at the first change.
    auto interfaces = storage->subscribe_interfaces();
    OwnLink own;
    for (;;) {
        const bool more = co_await interfaces.changed();
        if (!more) co_return;
        const NetworkInterfaces list = *interfaces.borrow_and_update();
        // Published only when it differs from the selection; the choice stays as it is.
        storage->reselect_interface(
            [&](const NetworkInterface& current, const std::optional<NetworkInterface>& chosen) {
                return follow_interfaces(list, current, chosen, own);
            });
    }
}

}  // namespace tavirin::process
