#include "core/taken_name.hpp"

#include "core/partial_file.hpp"
#include "core/record_identity.hpp"

namespace tavirin {

namespace {

// The file that this run's commit of the record wrote, while the record under `id` is still
// `record`; else the file that this run's latest commit of the same peer's transfer of the name
// wrote, remembered beyond its record (which leaves a few seconds after a commit whose answer
// may never have reached the sender).
std::optional<FileIdentity> commit_wrote(Storage& storage, RecordId id,
                                         const IncomingFile& record) {
    const IncomingList now = storage.incoming_by_id(id);
    if (now.empty() || !same_record(now.front().second, record)) return std::nullopt;
    if (now.front().second.committed) return now.front().second.committed;
    return storage.committed_files().find(record.peer, record.name);
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<OsFile>>> open_taken_name(Storage& storage, RecordId id,
                                                                 const IncomingFile& record,
                                                                 std::uint64_t size) {
    auto os = storage.os_services();
    auto taken = co_await os->exists_in_downloads(record.name);
    if (!taken) co_return std::move(taken).error();
    if (!*taken) co_return std::unique_ptr<OsFile>();
    (void)co_await os->remove_in_downloads(partial_file_name(record.name));
    if (const std::optional<FileIdentity> written = commit_wrote(storage, id, record)) {
        auto opened = co_await os->read_in_downloads(record.name);
        if (opened) {
            // Before anything of it is read: the file of the name now (in the folder chosen
            // now) must be the very file the commit wrote, unchanged since.
            auto now = co_await (*opened)->file().identity();
            if (now && *now == *written && now->size == size) co_return std::move(*opened);
        }
    }
    co_return TaError::user_friendly("already exists");
}

namespace {

asio::awaitable<Result<void>> commit(std::shared_ptr<Storage> storage, RecordId id,
                                     IncomingFile record, Uri partial, FileIdentity file) {
    auto os = storage->os_services();
    auto renamed = co_await os->rename_checked(partial, record.name);
    if (!renamed) co_return renamed;
    // The file is that peer's transfer's now, whatever became of the record meanwhile.
    storage->committed_files().remember(record.peer, record.name, file);
    (void)storage->complete_incoming_commit(id, record, file);
    co_return Result<void>{};
}

}  // namespace

async::Task<Result<void>> start_commit(std::shared_ptr<Storage> storage, RecordId id,
                                       IncomingFile record, Uri partial, FileIdentity file) {
    return async::spawn(
        commit(std::move(storage), id, std::move(record), std::move(partial), file));
}

}  // namespace tavirin
