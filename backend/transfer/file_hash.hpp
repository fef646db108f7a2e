#pragma once
// The XXH3 64-bit hash (seed 0, default secret) of a whole file, read in blocks of
// hash_block_size from offset 0 whatever was sent or received so far.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>

#include "core/os_file.hpp"
#include "core/os_services.hpp"
#include "core/result.hpp"
#include "core/stream_hash.hpp"
#include "core/uri.hpp"

namespace tavirin::transfer {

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

asio::awaitable<Result<std::uint64_t>> file_hash(AsyncFile& file);

// Opens its own handle on the file and hashes it: the sender's hash when its sending loop did
// not cover the whole file.
asio::awaitable<Result<std::uint64_t>> hash_file_task(std::shared_ptr<OsServices> os, Uri uri);

}  // namespace tavirin::transfer
