#pragma once
// The hash of a file's first bytes, read through an open file in blocks: what a sender that
// resumes, or a receiver that continues a partial file, has of the whole file's hash before
// the new bytes are added to it.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

#include "core/os_file.hpp"
#include "core/result.hpp"
#include "core/stream_hash.hpp"

namespace tavirin {

// One read of the file while it is hashed: each read is a job on the blocking pool, so small
// blocks would spend more on the round trips than on the hash.
inline constexpr std::size_t hash_block_size = 1024 * 1024;

// Feeds `hash` the file from offset 0 to its end, or its first `limit` bytes, and answers how
// many it fed; the position is left after the last of them. One block job per read, which also
// feeds the hash (shared with those jobs): a caller that stops waiting stops it before the next
// block, and so does `go_on` answering false before a block.
asio::awaitable<Result<std::uint64_t>> hash_from_start(
    AsyncFile& file, const std::shared_ptr<StreamHash>& hash,
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max(),
    std::function<bool()> go_on = {});

// The visitor of block calls that feeds every byte to `hash`.
BlockVisitor feed(std::shared_ptr<StreamHash> hash);

}  // namespace tavirin
