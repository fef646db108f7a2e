#include "core/taken_name.hpp"

#include "core/partial_file.hpp"
#include "core/record_identity.hpp"

namespace tavirin {

namespace {

// Whether the record under `id` is still `record`, and its commit wrote the final file.
bool commit_wrote(const Storage& storage, RecordId id, const IncomingFile& record) {
    const IncomingList now = storage.incoming_by_id(id);
    return !now.empty() && now.front().second.committed && same_record(now.front().second, record);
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
    if (commit_wrote(storage, id, record)) {
        auto opened = co_await os->read_in_downloads(record.name);
        if (opened) {
            auto length = co_await (*opened)->file().len();
            if (length && *length == size) co_return std::move(*opened);
        }
    }
    co_return TaError::user_friendly("already exists");
}

namespace {

asio::awaitable<Result<void>> commit(std::shared_ptr<Storage> storage, RecordId id,
                                     IncomingFile record, Uri partial) {
    auto os = storage->os_services();
    auto renamed = co_await os->rename_checked(partial, record.name);
    if (!renamed) co_return renamed;
    (void)storage->complete_incoming_commit(id, record);
    co_return Result<void>{};
}

}  // namespace

async::Task<Result<void>> start_commit(std::shared_ptr<Storage> storage, RecordId id,
                                       IncomingFile record, Uri partial) {
    return async::spawn(commit(std::move(storage), id, std::move(record), std::move(partial)));
}

}  // namespace tavirin
