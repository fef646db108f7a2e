// approve_potential_peers: discovery's candidates become devices and peers.
#include "async/select.hpp"
#include "async/semaphore.hpp"
#include "async/task_group.hpp"
#include "process/approval.hpp"
#include "process/candidates.hpp"
#include "process/tasks.hpp"
#include "service/api/approve.hpp"

namespace tavirin::process {

namespace {

// The permit is the approval's place; it is given back when the job ends, however it ends.
asio::awaitable<void> approve_within(asio::ip::address candidate, DeviceId own_id,
                                     std::shared_ptr<Storage> storage, ApprovalOptions options,
                                     async::Semaphore::Permit permit) {
    (void)permit;
    auto ended = co_await async::with_timeout(
        options.approval_timeout,
        service::api::approve(candidate, own_id, std::move(storage), options.port));
    (void)ended;
}

// Whether the candidate needs no approval: this device itself (its own announcements and
// sweep answers come back to it), or already known under that address. The own address is the
// current one: after a change of interface the old address may belong to another device.
bool needs_no_approval(const Storage& storage, const asio::ip::address& candidate) {
    if (candidate.is_v4() && candidate.to_v4() == storage.current_interface().inet.address) {
        return true;
    }
    if (storage_peer_lookup(storage, candidate)) return true;
    return storage_device_lookup(storage, candidate);
}

}  // namespace

asio::awaitable<void> approve_candidates(std::shared_ptr<Storage> storage,
                                         ApprovalOptions options) {
    Candidates candidates(storage->subscribe_multicast_discovery(),
                          storage->subscribe_ping_discovery());
    const auto own = storage->own_id();
    const DeviceId own_id = own ? *own : DeviceId{0};

    async::Semaphore places(options.max_in_flight);
    // Dropped with this task: the approvals in flight end with it.
    async::TaskGroup approvals(async::Handle::current(), options.max_in_flight);
    for (;;) {
        // No candidate is read while every place is taken.
        auto permit = co_await places.acquire();
        std::optional<asio::ip::address> candidate;
        for (;;) {
            candidate = co_await candidates.next();
            if (!candidate || !needs_no_approval(*storage, *candidate)) break;
        }
        if (!candidate) break;
        co_await approvals.spawn(
            approve_within(*candidate, own_id, storage, options, std::move(permit)));
    }
    co_await approvals.join();
}

asio::awaitable<void> approve_potential_peers(std::shared_ptr<Storage> storage) {
    return approve_candidates(std::move(storage), ApprovalOptions{});
}

}  // namespace tavirin::process
