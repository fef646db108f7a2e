#include "core/taken_name.hpp"

#include <filesystem>

#include "core/partial_file.hpp"
#include "core/vocabulary_conv.hpp"

namespace tavirin {

asio::awaitable<Result<std::unique_ptr<OsFile>>> open_taken_name(Storage& storage,
                                                                 const std::string& name,
                                                                 std::uint64_t size) {
    auto os = storage.os_services();
    auto taken = co_await os->exists_in_downloads(name);
    if (!taken) co_return std::move(taken).error();
    if (!*taken) co_return std::unique_ptr<OsFile>();
    (void)co_await os->remove_in_downloads(partial_file_name(name));
    const Uri folder = storage.downloads_dir();
    if (const std::string* path = folder.path()) {
        const Uri file = Uri::from_path((std::filesystem::path(*path) / name).string());
        auto opened = co_await os->open_for_read(file);
        if (opened) {
            auto length = co_await (*opened)->file().len();
            if (length && *length == size) co_return std::move(*opened);
        }
    }
    co_return TaError::user_friendly("already exists");
}

namespace {

asio::awaitable<Result<void>> commit(std::shared_ptr<Storage> storage, RecordId id, Uri partial,
                                     std::string name) {
    auto os = storage->os_services();
    auto renamed = co_await os->rename_checked(partial, name);
    if (!renamed) co_return renamed;
    (void)storage->merge_incoming_sync_record(id, sync_record_now(SyncAction::Complete));
    co_return Result<void>{};
}

}  // namespace

async::Task<Result<void>> start_commit(std::shared_ptr<Storage> storage, RecordId id, Uri partial,
                                       std::string name) {
    return async::spawn(commit(std::move(storage), id, std::move(partial), std::move(name)));
}

}  // namespace tavirin
