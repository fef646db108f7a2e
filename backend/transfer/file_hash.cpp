#include "transfer/file_hash.hpp"

#include <xxhash.h>

#include <memory>
#include <vector>

#include "net/elapsed_guard.hpp"
#include "transfer/limits.hpp"

namespace tavirin::transfer {

StreamHash::StreamHash() : state_(XXH3_createState()) {
    XXH3_64bits_reset(state_.get());
}

void StreamHash::update(std::span<const std::byte> bytes) {
    XXH3_64bits_update(state_.get(), bytes.data(), bytes.size());
}

std::uint64_t StreamHash::digest() const {
    return static_cast<std::uint64_t>(XXH3_64bits_digest(state_.get()));
}

asio::awaitable<Result<void>> hash_from_start(AsyncFile& file, StreamHash& hash) {
    if (auto at = co_await file.seek(AsyncFile::Whence::Start, 0); !at) co_return at.error();
    std::vector<std::byte> block(hash_block_size);
    for (;;) {
        auto n = co_await file.read(block);
        if (!n) co_return n.error();
        if (*n == 0) break;
        hash.update(std::span<const std::byte>(block.data(), *n));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<std::uint64_t>> file_hash(AsyncFile& file) {
    net::ElapsedGuard elapsed("file_hash");
    StreamHash hash;
    if (auto hashed = co_await hash_from_start(file, hash); !hashed) co_return hashed.error();
    co_return hash.digest();
}

asio::awaitable<Result<std::uint64_t>> hash_file_task(std::shared_ptr<OsServices> os, Uri uri) {
    auto opened = co_await os->open_for_read(std::move(uri));
    if (!opened) co_return opened.error();
    std::unique_ptr<OsFile> file = std::move(*opened);
    co_return co_await file_hash(file->file());
}

}  // namespace tavirin::transfer
