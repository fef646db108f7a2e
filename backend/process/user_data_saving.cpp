#include "process/user_data_saving.hpp"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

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

// The three below are never destroyed: the final save runs in the back end's stop, which an
// exit handler may run after every static built later than the handler has gone.

async::Mutex<>& save_mutex() {
    static auto* mutex = new async::Mutex<>;
    return *mutex;
}

// The number of final saves not yet ended.
async::Watch<int>& pending_final_saves() {
    static auto* pending = new async::Watch<int>(0);
    return *pending;
}

// The final saves not yet ended, by the data folder they write (its platform's services).
class FinalSavesByFolder {
public:
    void add(const OsServices* os, int n) {
        std::lock_guard lock(mutex_);
        if ((pending_[os] += n) == 0) pending_.erase(os);
    }
    bool any(const OsServices* os) const {
        std::lock_guard lock(mutex_);
        return pending_.contains(os);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<const OsServices*, int> pending_;
};

FinalSavesByFolder& final_saves_by_folder() {
    static auto* saves = new FinalSavesByFolder;
    return *saves;
}

// A save that is not the final one gives way once a final save of its folder has begun: that
// one writes newer values, and waits for the lock this one holds.
bool gives_way(const OsServices& os, bool final) {
    return !final && final_saves_by_folder().any(&os);
}

// The bytes the file holds. The document is made and written a piece at a time: a save holds
// one piece of it at once, and a save that gives way stops before its next piece.
asio::awaitable<Result<std::size_t>> write_file(OsServices& os, const UserData& snapshot,
                                                bool final) {
    if (gives_way(os, final)) co_return TaError::other(gave_way_text);
    // Made anew: a link in its place is removed, never written through.
    auto opened = co_await os.create_in_data_dir(user_data_tmp_file);
    if (!opened) co_return std::move(opened).error();
    std::unique_ptr<OsFile> tmp = std::move(*opened);
    AsyncFile& file = tmp->file();

    UserDataPieces pieces(snapshot);
    std::string piece;
    piece.reserve(write_piece_limit);
    std::size_t size = 0;
    while (!pieces.done()) {
        piece.clear();
        pieces.next(piece, write_piece_limit);
        auto written = co_await write_all(file, piece);
        if (!written) co_return std::move(written).error();
        size += piece.size();
        if (gives_way(os, final)) co_return TaError::other(gave_way_text);
    }
    auto synced = co_await file.sync_all();
    if (!synced) co_return std::move(synced).error();

    auto renamed = co_await os.rename(tmp->uri(), user_data_file);
    if (!renamed) co_return std::move(renamed).error();
    co_return size;
}

asio::awaitable<Result<std::size_t>> save_under_lock(std::shared_ptr<OsServices> os,
                                                     UserData snapshot, bool final) {
    auto guard = co_await save_mutex().lock();
    auto saved = co_await write_file(*os, snapshot, final);
    if (!saved && saved.error() != TaError::other(gave_way_text))
        TAVIRIN_LOG(error, process_log_target, "failed to save user data, {}",
                    error_display(saved.error()));
    co_return saved;
}

asio::awaitable<Result<std::size_t>> save(std::shared_ptr<OsServices> os, UserData snapshot,
                                          bool final) {
    auto task = async::spawn(save_under_lock(std::move(os), std::move(snapshot), final));
    auto joined = co_await task.join();
    if (!joined) co_return TaError::other("background task failed");
    co_return std::move(joined.value());
}

// Counts one pending final save of its folder while it lives.
class PendingFinalSave {
public:
    explicit PendingFinalSave(const OsServices* os) : os_(os) {
        final_saves_by_folder().add(os_, 1);
        pending_final_saves().send_if_modified([](int& n) {
            ++n;
            return true;
        });
    }
    PendingFinalSave(PendingFinalSave&& other) noexcept : os_(std::exchange(other.os_, nullptr)) {}
    PendingFinalSave(const PendingFinalSave&) = delete;
    PendingFinalSave& operator=(const PendingFinalSave&) = delete;
    ~PendingFinalSave() {
        if (os_ == nullptr) return;
        final_saves_by_folder().add(os_, -1);
        pending_final_saves().send_if_modified([](int& n) {
            --n;
            return true;
        });
    }

private:
    const OsServices* os_;  // none once moved from
};

asio::awaitable<void> save_snapshot_task(PendingFinalSave, UserData snapshot,
                                         std::shared_ptr<Storage> storage) {
    auto os = storage->os_services();
    auto saved = co_await save(std::move(os), std::move(snapshot), true);
    (void)saved;
}

}  // namespace

asio::awaitable<Result<std::size_t>> save_user_data(std::shared_ptr<OsServices> os,
                                                    UserData snapshot) {
    return save(std::move(os), std::move(snapshot), false);
}

void spawn_final_save(std::shared_ptr<Storage> storage, UserData snapshot) {
    // Counted before the task starts, so that a save in progress gives way at once. A runtime
    // that is shutting down refuses the task; the counter then goes with its frame.
    PendingFinalSave pending(storage->os_services().get());
    async::spawn(save_snapshot_task(std::move(pending), std::move(snapshot), std::move(storage)))
        .detach();
}

asio::awaitable<bool> wait_for_final_saves(std::chrono::steady_clock::duration limit) {
    auto pending = pending_final_saves().subscribe();
    auto none_left = pending.wait_for([](int n) { return n == 0; });
    auto waited = co_await async::with_timeout(limit, std::move(none_left));
    co_return waited.has_value();
}

}  // namespace tavirin::process
