#include "process/user_data_saving.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>

#include "async/mutex.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "async/watch.hpp"
#include "core/storage.hpp"
#include "core/ta_error.hpp"
#include "core/user_data.hpp"
#include "net/log.hpp"
#include "process/log_target.hpp"

namespace tavirin::process {

asio::awaitable<Result<void>> write_all(AsyncFile& file, std::string_view text) {
    std::span<const std::byte> rest(reinterpret_cast<const std::byte*>(text.data()), text.size());
    while (!rest.empty()) {
        auto written = co_await file.write(rest.first(std::min(rest.size(), write_piece_limit)));
        if (!written) co_return std::move(written).error();
        if (*written == 0) co_return TaError::other("failed to write whole buffer");
        rest = rest.subspan(*written);
    }
    co_return Result<void>{};
}

namespace {

async::Mutex<>& save_mutex() {
    static async::Mutex<> mutex;
    return mutex;
}

// The number of final saves not yet ended.
async::Watch<int>& pending_final_saves() {
    static async::Watch<int> pending{0};
    return pending;
}

asio::awaitable<Result<void>> write_file(OsServices& os, const UserData& snapshot) {
    // Made anew: a link in its place is removed, never written through.
    auto opened = co_await os.create_in_data_dir(user_data_tmp_file);
    if (!opened) co_return std::move(opened).error();
    std::unique_ptr<OsFile> tmp = std::move(*opened);
    AsyncFile& file = tmp->file();

    std::string text;
    user_data_serialize(snapshot, text);

    auto written = co_await write_all(file, text);
    if (!written) co_return written;
    auto synced = co_await file.sync_all();
    if (!synced) co_return synced;

    auto renamed = co_await os.rename(tmp->uri(), user_data_file);
    co_return renamed;
}

asio::awaitable<Result<void>> save_under_lock(std::shared_ptr<OsServices> os, UserData snapshot) {
    auto guard = co_await save_mutex().lock();
    auto saved = co_await write_file(*os, snapshot);
    if (!saved)
        TAVIRIN_LOG(error, process_log_target, "failed to save user data, {}",
                    error_display(saved.error()));
    co_return saved;
}

// Counts one pending final save while it lives.
class PendingFinalSave {
public:
    PendingFinalSave() {
        pending_final_saves().send_if_modified([](int& n) {
            ++n;
            return true;
        });
    }
    PendingFinalSave(PendingFinalSave&& other) noexcept
        : armed_(std::exchange(other.armed_, false)) {}
    PendingFinalSave(const PendingFinalSave&) = delete;
    PendingFinalSave& operator=(const PendingFinalSave&) = delete;
    ~PendingFinalSave() {
        if (!armed_) return;
        pending_final_saves().send_if_modified([](int& n) {
            --n;
            return true;
        });
    }

private:
    bool armed_ = true;
};

asio::awaitable<void> save_snapshot_task(PendingFinalSave, UserData snapshot,
                                         std::shared_ptr<Storage> storage) {
    auto os = storage->os_services();
    auto saved = co_await save_user_data(std::move(os), std::move(snapshot));
    (void)saved;
}

}  // namespace

asio::awaitable<Result<void>> save_user_data(std::shared_ptr<OsServices> os, UserData snapshot) {
    auto task = async::spawn(save_under_lock(std::move(os), std::move(snapshot)));
    auto joined = co_await task.join();
    if (!joined) co_return TaError::other("background task failed");
    co_return std::move(joined.value());
}

void spawn_final_save(std::shared_ptr<Storage> storage, UserData snapshot) {
    // A runtime that is shutting down refuses the task; the counter then goes with its frame.
    async::spawn(save_snapshot_task(PendingFinalSave(), std::move(snapshot), std::move(storage)))
        .detach();
}

asio::awaitable<bool> wait_for_final_saves(std::chrono::steady_clock::duration limit) {
    auto pending = pending_final_saves().subscribe();
    auto none_left = pending.wait_for([](int n) { return n == 0; });
    auto waited = co_await async::with_timeout(limit, std::move(none_left));
    co_return waited.has_value();
}

}  // namespace tavirin::process
