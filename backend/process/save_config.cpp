#include "process/save_config.hpp"

#include "async/select.hpp"
#include "core/storage.hpp"
#include "net/log.hpp"
#include "process/log_target.hpp"
#include "process/persisted_values.hpp"
#include "process/tasks.hpp"
#include "process/user_data_saving.hpp"

namespace tavirin::process {
namespace {

// Made right after the subscriptions: at the task's end it starts the final save from
// receivers of its own, then logs the end line.
class ExitGuard {
public:
    ExitGuard(std::shared_ptr<Storage> storage, DeviceId id)
        : storage_(std::move(storage)), values_(*storage_), id_(id) {}
    ExitGuard(const ExitGuard&) = delete;
    ExitGuard& operator=(const ExitGuard&) = delete;
    ~ExitGuard() {
        spawn_final_save(storage_, values_.snapshot(id_));
        TAVIRIN_LOG(trace, process_log_target, "terminating save_config_continuously");
    }

private:
    std::shared_ptr<Storage> storage_;
    PersistedValues values_;
    DeviceId id_;
};

}  // namespace

std::chrono::steady_clock::duration SavePacing::gap_after(std::size_t written) const {
    const std::chrono::duration<double> by_size(static_cast<double>(written) /
                                                static_cast<double>(bytes_per_second));
    if (by_size >= max_gap) return max_gap;
    if (by_size <= min_gap) return min_gap;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(by_size);
}

asio::awaitable<void> save_config_paced(std::shared_ptr<Storage> storage, SavePacing pacing) {
    using Clock = std::chrono::steady_clock;
    // An id that is not loaded yet saves as 0; start-up sets it before this task starts.
    auto own = storage->own_id();
    const DeviceId id = own ? *own : DeviceId(0);
    PersistedValues values(*storage);
    Clock::time_point next_save = Clock::now();
    ExitGuard exit_guard(storage, id);

    for (;;) {
        auto changed = co_await async::select(
            values.name.changed(), values.downloads_dir.changed(),
            values.prevent_screen_lock.changed(), values.incoming.changed(),
            values.outgoing.changed(), values.texts.changed(), values.name_is_asked.changed(),
            values.devices.changed(), values.confirm_incoming_file_removal.changed(),
            values.last_run_version.changed());
        (void)changed;  // Storage is held here, so no channel loses its sender.

        const auto now = Clock::now();
        if (now < next_save) co_await async::sleep(next_save - now);

        UserData snapshot = values.snapshot(id);
        auto saved = co_await save_user_data(storage->os_services(), std::move(snapshot));
        // A save that failed counts as a small one: the next change tries again soon.
        next_save = Clock::now() + pacing.gap_after(saved ? *saved : 0);
    }
}

asio::awaitable<void> save_config_continuously(std::shared_ptr<Storage> storage) {
    return save_config_paced(std::move(storage), SavePacing{});
}

}  // namespace tavirin::process
