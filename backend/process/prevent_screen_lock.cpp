// prevent_screen_lock: keeps the platform told whether the screen may lock. The wish is the
// gate AND the user's setting; nothing opens the gate, so the platform hears false.
#include "async/select.hpp"
#include "core/storage.hpp"
#include "process/tasks.hpp"

namespace tavirin::process {

asio::awaitable<void> prevent_screen_lock(std::shared_ptr<Storage> storage) {
    const std::shared_ptr<OsServices> os = storage->os_services();
    auto gate = storage->subscribe_screen_lock_gate();
    auto setting = storage->subscribe_prevent_screen_lock();
    for (;;) {
        bool wish = *gate.borrow_and_update();
        const bool wanted = *setting.borrow_and_update();
        if (wish) wish = wanted;
        // A failure is dropped: the next change tries again.
        auto ignored = co_await os->set_prevent_screen_lock(wish);
        (void)ignored;
        auto changed = co_await async::select(gate.changed(), setting.changed());
        const bool open = std::visit([](bool more) { return more; }, changed);
        // Only a store that is gone closes a channel, and this task holds the store.
        if (!open) co_return;
    }
}

}  // namespace tavirin::process
