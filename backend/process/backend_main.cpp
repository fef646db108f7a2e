#include "process/backend_main.hpp"

#include <array>
#include <utility>

#include "api2/link.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "core/open_receives.hpp"
#include "net/log.hpp"
#include "process/log_target.hpp"
#include "process/network_interfaces.hpp"
#include "process/peer_rounds.hpp"
#include "process/tasks.hpp"
#include "process/user_data_loading.hpp"
#include "process/user_data_saving.hpp"
#include "transfer/api2_peer_link.hpp"
#include "transfer/limits.hpp"

namespace tavirin::process {
namespace {

void trace(const char* line) {
    TAVIRIN_LOG(trace, main_log_target, "{}", line);
}

using TaskBody = asio::awaitable<void> (*)(std::shared_ptr<Storage>);

struct LongTask {
    const char* line;
    TaskBody body;
    // It starts transfers or deliveries again: at the stop it ends before the peer server
    // drains, since the drain pauses every transfer and a pass meanwhile would restart them.
    bool restarts = false;
};

// Start order; the initial network is set between the sixth and the seventh.
constexpr std::array<LongTask, 16> long_tasks{{
    {"save config process", save_config_continuously},
    {"notify about name change my peers continuously process", notify_name_change},
    {"auto remove completed outgoing files process", auto_remove_completed_outgoing_files},
    {"auto remove completed incoming files process", auto_remove_completed_incoming_files},
    {"auto remove completed text messages process", auto_remove_completed_text_messages},
    {"auto change current network process", auto_change_current_network},
    {"network interfaces monitor process", monitor_network_interfaces},
    {"prevent screen lock process", prevent_screen_lock},
    {"copy messages process", copy_messages},
    {"approve potential peers process", approve_potential_peers},
    {"device monitor process", device_monitor},
    {"start transfer outgoing files process", transfer_outgoing_files, true},
    {"start transfer incoming files process", transfer_incoming_files, true},
    {"start log incoming files process", log_incoming_files},
    {"start log outgoing files process", log_outgoing_files},
    {"deliver text messages process", deliver_text_messages, true},
}};
constexpr std::size_t initial_network_after = 6;

void apply(Storage& storage, UserData data) {
    storage.set_own_id(data.uuid);
    storage.set_name(std::move(data.name));
    storage.set_prevent_screen_lock(data.prevent_screen_lock.value_or(true));
    storage.set_downloads_dir(std::move(data.downloads_dir));
    storage.restore_incoming(std::move(data.incoming));
    storage.restore_outgoing(std::move(data.outgoing));
    storage.restore_texts(std::move(data.text_messages));
    storage.set_name_is_asked(data.name_is_asked);
    storage.restore_devices(std::move(data.seen_devices));
    storage.set_confirm_incoming_file_removal(data.confirm_incoming_file_removal);
    storage.set_last_run_version(std::move(data.last_run_version));
    storage.set_settings_loaded(true);
}

asio::awaitable<void> set_initial_network(Storage& storage) {
    auto listed = co_await storage.os_services()->list_interfaces();
    NetworkInterfaces interfaces =
        listed ? std::move(*listed) : NetworkInterfaces{default_loopback_interface()};
    trace("set initial network");
    select_at_start(storage, interfaces);
    trace("set initial networks");
    storage.set_interfaces(std::move(interfaces));
}

asio::awaitable<std::vector<async::Task<void>>> start_long_tasks(
    const std::shared_ptr<Storage>& storage) {
    std::vector<async::Task<void>> tasks;
    for (std::size_t i = 0; i < long_tasks.size(); ++i) {
        if (i == initial_network_after) co_await set_initial_network(*storage);
        trace(long_tasks[i].line);
        tasks.push_back(async::spawn(long_tasks[i].body(storage)));
    }
    co_return tasks;
}

// At the stop, the resumers and the text delivery end first; then the peer server may drain.
// When the rounds end without a stop there is nothing to wait for.
asio::awaitable<void> end_restarting_tasks(std::vector<async::Task<void>>& tasks,
                                           async::Signal terminate, async::Signal rounds_ended,
                                           async::Signal may_drain) {
    auto first = co_await async::select(terminate.wait(), rounds_ended.wait());
    if (first.index() == 0) {
        trace("ending the resumers and the text delivery");
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (long_tasks[i].restarts) tasks[i].abort();
        }
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (!long_tasks[i].restarts) continue;
            auto ended = co_await tasks[i].join();
            (void)ended;
        }
        trace("the resumers and the text delivery ended");
    }
    may_drain.fire();
}

// Fires its signal when it goes, however the frame that holds it ends.
struct FireOnExit {
    async::Signal signal;
    ~FireOnExit() { signal.fire(); }
};

asio::awaitable<void> peer_side(std::shared_ptr<Storage> storage, std::uint16_t port,
                                async::Signal may_drain, async::Signal rounds_ended,
                                std::shared_ptr<OpenReceives> open) {
    FireOnExit ended{std::move(rounds_ended)};
    auto selected = storage->subscribe_current_interface();
    co_await run_peer_rounds(storage, selected, port, std::move(may_drain), std::move(open));
}

// Reverse start order, without waiting; then the saver's end (which starts the final save)
// and the final save itself are awaited, within final_save_limit.
asio::awaitable<void> stop_long_tasks(std::vector<async::Task<void>>& tasks) {
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) it->abort();
    auto saver_ended = co_await async::with_timeout(final_save_limit, tasks.front().join());
    (void)saver_ended;
    auto saved = co_await wait_for_final_saves(final_save_limit);
    if (!saved)
        TAVIRIN_LOG(error, main_log_target, "the final save of the user data did not end in time");
}

}  // namespace

asio::awaitable<void> backend_main(std::shared_ptr<Storage> storage, StartReport report,
                                   std::uint16_t port) {
    const async::Signal terminate = storage->terminate_signal();
    auto running = co_await async::select(storage->wait_app_state(true), terminate.wait());
    if (running.index() == 1) co_return;

    // One instance per data folder, claimed before anything is read: a second one, like one
    // whose folder is not its user's, loads and saves nothing and stops the way a back end
    // stops when its data cannot be loaded.
    auto claim = co_await storage->os_services()->claim_data_dir();
    if (!claim && claim.error().kind() == TaError::Kind::UserFriendly) {
        TAVIRIN_LOG(error, main_log_target, "not loading the user data, {}",
                    error_display(claim.error()));
        if (report) report(claim.error());
        co_return;
    }
    // A folder where no lock can be taken (a file system without locks, a read-only folder
    // without a lock file) still holds the user's data: it is used without the lock.
    if (!claim) {
        TAVIRIN_LOG(warn, main_log_target, "using the data folder without a lock, {}",
                    error_display(claim.error()));
    }
    auto loaded = co_await load_user_data(*storage->os_services());
    if (!loaded) {
        if (report) report(loaded.error());
        co_return;
    }
    // The one budget of the frames that the back end's control connections have begun to read,
    // and the one bound of the receives open at once over either peer protocol.
    auto open = std::make_shared<OpenReceives>(transfer::max_open_receives);
    storage->set_api2_link(api2::make_link(async::Handle::current(), storage,
                                           transfer::transfer_handlers(open), api2::FrameBudget()));
    apply(*storage, std::move(*loaded));
    if (report) report(std::nullopt);

    auto tasks = co_await start_long_tasks(storage);
    async::Signal may_drain;
    async::Signal rounds_ended;
    auto both =
        co_await async::join(peer_side(storage, port, may_drain, rounds_ended, open),
                             end_restarting_tasks(tasks, terminate, rounds_ended, may_drain));
    (void)both;
    co_await stop_long_tasks(tasks);
}

}  // namespace tavirin::process
