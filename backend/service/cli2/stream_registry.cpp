/*
 * Files the abort handles of streams by id; both functions hold the registry's lock while they
 * change it.
 */
#include "service/cli2/stream_registry.hpp"

namespace tavirin::service::cli2 {

asio::awaitable<void> start_stream(StreamRegistry& streams, std::uint64_t id,
                                   asio::awaitable<void> stream) {
    auto registry = co_await streams.lock();
    // Spawned under the lock, so no End can look for the id before its handle is filed; detach
    // then lets the stream outlive this Task object.
    async::Task<void> task = async::spawn(std::move(stream));
    (*registry)[id] = task.abort_handle();
    task.detach();
}

asio::awaitable<void> stop_stream(StreamRegistry& streams, std::uint64_t id) {
    auto registry = co_await streams.lock();
    auto found = registry->find(id);
    if (found == registry->end()) co_return;
    // Moved out first, because erase destroys the map's element.
    async::AbortHandle handle = std::move(found->second);
    registry->erase(found);
    handle.abort();
}

}  // namespace tavirin::service::cli2
