/*
 * Reads the file block by block from its start, hashing inside each read's visitor and passing one
 * buffer round the loop.
 */
#include "core/hash_from_start.hpp"

#include <algorithm>
#include <utility>

namespace tavirin {

// The visitor shares ownership, so the hash outlives a caller that has dropped it.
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
        // The last block shrinks to what is left: with full reads, a limit of 2.5 MiB takes 1 MiB,
        // 1 MiB, then 512 KiB.
        block.resize(
            static_cast<std::size_t>(std::min<std::uint64_t>(hash_block_size, limit - done)));
        // Named, not a temporary of the co_await expression (a g++ 12 trap).
        BlockVisitor visit = feed(hash);
        auto read = co_await file.read_block(std::move(block), std::move(visit));
        if (!read.count) co_return read.count.error();
        // A file shorter than `limit` ends here with a smaller count, not an error.
        if (*read.count == 0) break;
        done += *read.count;
        block = std::move(read.block);
    }
    co_return done;
}

}  // namespace tavirin
