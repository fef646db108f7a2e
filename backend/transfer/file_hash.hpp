#pragma once
// The XXH3 64-bit hash (seed 0, default secret) of a whole file, read in blocks of
// hash_block_size from offset 0 whatever was sent or received so far.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>

#include "core/hash_from_start.hpp"
#include "core/os_file.hpp"
#include "core/os_services.hpp"
#include "core/result.hpp"
#include "core/uri.hpp"

namespace tavirin::transfer {

asio::awaitable<Result<std::uint64_t>> file_hash(AsyncFile& file);

// Opens its own handle on the file and hashes it: the sender's hash when its sending loop did
// not cover the whole file.
asio::awaitable<Result<std::uint64_t>> hash_file_task(std::shared_ptr<OsServices> os, Uri uri);

}  // namespace tavirin::transfer
