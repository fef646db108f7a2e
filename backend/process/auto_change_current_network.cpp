// auto_change_current_network: when the machine's interfaces change so that the selected one
// is gone, the best of the new list is selected (which restarts the peer side on it).
#include "core/storage.hpp"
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

asio::awaitable<void> auto_change_current_network(std::shared_ptr<Storage> storage) {
    // The list present now counts as seen: the first check is at the first change.
    auto interfaces = storage->subscribe_interfaces();
    for (;;) {
        const bool more = co_await interfaces.changed();
        if (!more) co_return;
        NetworkInterfaces list = *interfaces.borrow_and_update();
        if (still_present(list, storage->current_interface())) continue;
        // Published only when it differs from the selection.
        storage->set_current_interface(initial_network_interface(std::move(list)));
    }
}

}  // namespace tavirin::process
