#include "transfer/file_hash.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "net/elapsed_guard.hpp"
#include "transfer/limits.hpp"

namespace tavirin::transfer {

BlockVisitor feed(std::shared_ptr<StreamHash> hash) {
    return [hash = std::move(hash)](std::span<const std::byte> bytes) { hash->update(bytes); };
}

asio::awaitable<Result<std::uint64_t>> hash_from_start(AsyncFile& file,
                                                       const std::shared_ptr<StreamHash>& hash,
                                                       std::uint64_t limit,
                                                       std::function<bool()> go_on) {
    if (auto at = co_await file.seek(AsyncFile::Whence::Start, 0); !at) co_return at.error();
    FileBlock block(hash_block_size);
    std::uint64_t done = 0;
    while (done < limit && (!go_on || go_on())) {
        block.resize(
            static_cast<std::size_t>(std::min<std::uint64_t>(hash_block_size, limit - done)));
        // Named, not a temporary of the co_await expression (a g++ 12 trap).
        BlockVisitor visit = feed(hash);
        auto read = co_await file.read_block(std::move(block), std::move(visit));
        if (!read.count) co_return read.count.error();
        if (*read.count == 0) break;
        done += *read.count;
        block = std::move(read.block);
    }
    co_return done;
}

asio::awaitable<Result<std::uint64_t>> file_hash(AsyncFile& file) {
    net::ElapsedGuard elapsed("file_hash");
    auto hash = std::make_shared<StreamHash>();
    if (auto hashed = co_await hash_from_start(file, hash); !hashed) co_return hashed.error();
    co_return hash->digest();
}

asio::awaitable<Result<std::uint64_t>> hash_file_task(std::shared_ptr<OsServices> os, Uri uri) {
    auto opened = co_await os->open_for_read(std::move(uri));
    if (!opened) co_return opened.error();
    std::unique_ptr<OsFile> file = std::move(*opened);
    co_return co_await file_hash(file->file());
}

}  // namespace tavirin::transfer
