#include "transfer/file_hash.hpp"

#include <xxhash.h>

#include <memory>
#include <vector>

#include "service/api/elapsed_guard.hpp"
#include "transfer/limits.hpp"

namespace tavirin::transfer {

namespace {
struct StateFree {
    void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};
}  // namespace

asio::awaitable<Result<std::uint64_t>> file_hash(AsyncFile& file) {
    service::api::ElapsedGuard elapsed("tavirin", "file_hash");
    if (auto at = co_await file.seek(AsyncFile::Whence::Start, 0); !at) co_return at.error();
    std::unique_ptr<XXH3_state_t, StateFree> state(XXH3_createState());
    XXH3_64bits_reset(state.get());
    std::vector<std::byte> block(hash_block_size);
    for (;;) {
        auto n = co_await file.read(block);
        if (!n) co_return n.error();
        if (*n == 0) break;
        XXH3_64bits_update(state.get(), block.data(), *n);
    }
    co_return static_cast<std::uint64_t>(XXH3_64bits_digest(state.get()));
}

asio::awaitable<Result<std::uint64_t>> hash_file_task(std::shared_ptr<OsServices> os, Uri uri) {
    auto opened = co_await os->open_for_read(std::move(uri));
    if (!opened) co_return opened.error();
    std::unique_ptr<OsFile> file = std::move(*opened);
    co_return co_await file_hash(file->file());
}

}  // namespace tavirin::transfer
