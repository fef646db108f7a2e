/*
 * Computes a file's digest by streaming it from the start, either on a handle the caller has open
 * or on one opened here.
 */
#include "transfer/file_hash.hpp"

#include <memory>

#include "net/elapsed_guard.hpp"

namespace tavirin::transfer {

asio::awaitable<Result<std::uint64_t>> file_hash(AsyncFile& file) {
    net::ElapsedGuard elapsed("file_hash");
    auto hash = std::make_shared<StreamHash>();
    if (auto hashed = co_await hash_from_start(file, hash); !hashed) co_return hashed.error();
    co_return hash->digest();
}

asio::awaitable<Result<std::uint64_t>> hash_file_task(std::shared_ptr<OsServices> os, Uri uri) {
    auto opened = co_await os->open_for_read(std::move(uri));
    if (!opened) co_return opened.error();
    // Held in this coroutine's frame until the hash is done, since file_hash takes its file by
    // reference.
    std::unique_ptr<OsFile> file = std::move(*opened);
    co_return co_await file_hash(file->file());
}

}  // namespace tavirin::transfer
