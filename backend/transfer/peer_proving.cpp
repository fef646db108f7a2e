/*
 * Proving fans out one coroutine per listed peer over a task group, and each writes its own
 * outcome straight back to the shared store. Scanning only forwards what a sweep yields to a
 * broadcast sender and leaves the peer list alone. Neither hands a result to its caller: what they
 * find shows in the storage.
 */
#include "transfer/peer_proving.hpp"

#include "async/task_group.hpp"
#include "discovery/icmp_sweep.hpp"
#include "service/api/hello_peer.hpp"

namespace tavirin::transfer {

namespace {
asio::awaitable<void> prove_one(std::shared_ptr<Storage> storage, Peer peer) {
    std::optional<service::api::HelloAnswer> answer;
    if (auto own_id = storage->own_id())
        answer = co_await service::api::hello_peer(*own_id, storage->name(), peer.ip);
    // The store changes an entry only while it is still the one that was proved.
    Peer expected = peer;
    if (answer) {
        // The id and name come from the answer, while the ip stays the one that was called.
        Peer refreshed{answer->id, answer->name, peer.ip};
        (void)storage->update_peer(expected, refreshed);
    } else {
        (void)storage->remove_peer(expected);
    }
}
}  // namespace

asio::awaitable<void> prove_peers(std::shared_ptr<Storage> storage) {
    auto peers = storage_peers_snapshot(*storage);
    if (peers.empty()) co_return;
    async::TaskGroup calls(async::Handle::current(), max_hello_calls);
    for (Peer& peer : peers) co_await calls.spawn(prove_one(storage, std::move(peer)));
    // Keeps the pass from finishing before its spawned calls have.
    co_await calls.join();
}

asio::awaitable<void> scan_local_peers(std::shared_ptr<Storage> storage,
                                       std::chrono::steady_clock::duration wait,
                                       std::optional<std::uint8_t> attempts) {
    const NetworkInterface interface = storage->current_interface();
    const auto address = interface.inet.address;
    if ((address.to_uint() >> 24) == 127) co_return;
    auto sweep = discovery::IcmpSweep::open(
        discovery::sweep_range(address, interface.inet.prefix_len), wait, attempts);
    if (!sweep) co_return;  // the sweep logged why
    auto found = storage->ping_discovery_sender();
    while (auto answered = co_await sweep->next()) found.send(*answered);
}

}  // namespace tavirin::transfer
