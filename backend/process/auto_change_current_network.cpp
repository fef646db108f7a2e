// auto_change_current_network: when the machine's interfaces change, the selection follows
// them (which restarts the peer side on the new one). A link the device selects by itself
// because the chosen one went only stands in until the chosen one is back.
#include <algorithm>

#include "core/storage.hpp"
#include "process/network_interfaces.hpp"
#include "process/tasks.hpp"

namespace tavirin::process {

namespace {

// The selection stands while some interface still has its address and prefix; name, type and
// default flag may have changed.
bool still_present(const NetworkInterfaces& interfaces, const NetworkInterface& selected) {
    return std::any_of(interfaces.begin(), interfaces.end(),
                       [&](const NetworkInterface& i) { return i.inet == selected.inet; });
}

}  // namespace

std::optional<NetworkInterface> follow_interfaces(const NetworkInterfaces& list,
                                                  const NetworkInterface& current,
                                                  const NetworkInterface& chosen) {
    // By name: a link keeps its name when it goes down, loses its address or is plugged in
    // again, while its address may come back another, and a link plugged in again gets a new
    // index.
    auto chosen_link = std::find_if(
        list.begin(), list.end(), [&](const NetworkInterface& i) { return i.name == chosen.name; });
    if (chosen_link != list.end()) {
        // A changed type or default flag alone restarts nothing.
        if (current.name == chosen_link->name && current.inet == chosen_link->inet)
            return std::nullopt;
        return *chosen_link;
    }
    if (still_present(list, current)) return std::nullopt;
    return initial_network_interface(list);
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
            [&](const NetworkInterface& current, const NetworkInterface& chosen) {
                return follow_interfaces(list, current, chosen);
            });
    }
}

}  // namespace tavirin::process
