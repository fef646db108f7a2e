/*
 * Runs the peer side as a loop: wait until the app is running, start a set of tasks on the
 * selected interface's address, then wait for the first event that ends them. An interface change,
 * a pause or a failed server leads to an ordered teardown and another pass; a server that ends
 * well, or a stop, leads out of the loop. The two connection queues link the listener to the
 * servers, so the order in which tasks and senders go matters.
 */
#include "process/peer_rounds.hpp"

#include "api2/connection.hpp"
#include "async/queue.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "discovery/multicast_announcer.hpp"
#include "discovery/multicast_receiver.hpp"
#include "net/log.hpp"
#include "net/repeat_throttle.hpp"
#include "process/api_server.hpp"
#include "process/intake.hpp"
#include "process/log_target.hpp"
#include "service/api/send_bye.hpp"
#include "transfer/peer_proving.hpp"

namespace tavirin::process {
namespace {

constexpr std::chrono::seconds scan_wait{1};
constexpr std::uint8_t scan_attempts = 10;

void trace(const char* line) {
    TAVIRIN_LOG(trace, main_log_target, "{}", line);
}

// What one round owns. It keeps a sender of each queue besides the listener's copies, so the end
// of the listener alone does not take away the last sender; the optionals let the teardown drop
// each one at a chosen point.
struct Round {
    async::Task<void> prove;
    async::Task<void> scan;
    async::Task<void> accept;
    async::Task<void> api2_accept;
    async::Task<Result<void>> server;
    async::Task<void> receiver;
    async::Task<void> announcer;
    std::optional<ConnectionSender> api1_sender;
    std::optional<ConnectionSender> api2_sender;
};

Round start_round(const std::shared_ptr<Storage>& storage, std::uint16_t port,
                  const async::Signal& may_drain, const std::shared_ptr<OpenReceives>& open) {
    Round round;
    // Read once and shared by the listener, the receiver and the announcer, so moving to another
    // interface takes a new round.
    const asio::ip::address_v4 address = storage->current_interface().inet.address;
    trace("prove peers");
    round.prove = async::spawn(transfer::prove_peers(storage));
    trace("scan local peers");
    round.scan = async::spawn(transfer::scan_local_peers(storage, scan_wait, scan_attempts));
    auto [api1_sender, api1_receiver] = make_connection_queue();
    auto [api2_sender, api2_receiver] = make_connection_queue();
    round.api2_accept = async::spawn(accept_api2_connections(storage, std::move(api2_receiver)));
    trace("start accept connections process");
    // The listener gets copies of the senders; the originals may be moved into the round only
    // after this call.
    round.accept = async::spawn(
        listen_on_peer_port(api1_sender, api2_sender, storage->peer_sockets(), address, port));
    round.api1_sender.emplace(std::move(api1_sender));
    round.api2_sender.emplace(std::move(api2_sender));
    round.server = async::spawn(api_server(storage, std::move(api1_receiver), may_drain, open));
    round.receiver =
        async::spawn(discovery::multicast_receiver(address, storage->multicast_discovery_sender()));
    round.announcer = async::spawn(discovery::multicast_announcer(address));
    return round;
}

// The join after the abort is what makes the caller wait until the task has ended; how it ended
// does not matter.
asio::awaitable<void> cancel_and_wait(async::Task<void>& task) {
    task.abort();
    auto ended = co_await task.join();
    (void)ended;
}

// The round's tasks end one after the other before the next round binds the port again.
asio::awaitable<void> end_round(Round& round) {
    co_await cancel_and_wait(round.receiver);
    co_await cancel_and_wait(round.announcer);
    co_await cancel_and_wait(round.scan);
    // The listener goes before the server, so no new connection is queued while the server
    // finishes.
    co_await cancel_and_wait(round.accept);
    // The api2 acceptor goes with the listener that feeds it.
    round.api2_sender.reset();
    co_await cancel_and_wait(round.api2_accept);
    trace("waiting for the api server to finish");
    // The server gets up to 1 s to end by itself. After that it is aborted without a join; it
    // takes its connections from the queue and does not bind the port, so the next listener need
    // not wait for it.
    auto finished = co_await async::with_timeout(server_finish_limit, round.server.join());
    if (finished) {
        trace("api server finished");
    } else {
        trace("api server killed");
        round.server.abort();
    }
    round.api1_sender.reset();
    round.prove.abort();
}

// At shutdown nothing is waited for.
void drop_round(Round& round) {
    round.announcer.abort();
    round.receiver.abort();
    round.server.abort();
    round.accept.abort();
    round.api2_accept.abort();
    round.api1_sender.reset();
    round.api2_sender.reset();
    round.scan.abort();
    round.prove.abort();
}

}  // namespace

asio::awaitable<void> listen_on_peer_port(ConnectionSender api1, ConnectionSender api2,
                                          std::shared_ptr<PeerSockets> peers,
                                          asio::ip::address_v4 address, std::uint16_t port,
                                          ListenRetry retry) {
    // The address may stay taken for the whole round: the first failure is logged, then at
    // most one line a minute.
    net::RepeatThrottle throttle;
    for (;;) {
        // The senders and the socket set are passed without being moved, so the next attempt still
        // has them.
        const std::error_code error =
            co_await accept_tcp_connections(api1, api2, peers, address, port);
        if (!error) co_return;
        // A report that yields nothing means this failure is held back; otherwise the value is the
        // count held back since the last line.
        if (const auto held = throttle.report()) {
            TAVIRIN_LOG(error, main_log_target, "failed to listen on {}:{}, {}{}",
                        address.to_string(), port, error.message(), net::held_back_note(*held));
        }
        co_await async::sleep(retry.interval);
    }
}

asio::awaitable<void> say_goodbye(Storage& storage) {
    co_await service::api::send_bye_to_peers(storage_peers_snapshot(storage));
    for (auto& connection : storage.take_connections(std::nullopt)) {
        // The stop is signalled before this reference is released, while the connection is surely
        // still alive.
        connection->stop_signal().send_replace(true);
        connection.reset();
    }
}

// The subscriber is held by reference, so it must outlive this coroutine; what it has seen carries
// over from one round to the next.
asio::awaitable<void> run_peer_rounds(std::shared_ptr<Storage> storage,
                                      Storage::Subscriber<NetworkInterface>& selected,
                                      std::uint16_t port, async::Signal may_drain,
                                      std::shared_ptr<OpenReceives> open) {
    const async::Signal terminate = storage->terminate_signal();
    for (;;) {
        trace("waiting for resume signal");
        // A stop while paused must end the loop too: the wait for running alone would not.
        auto resumed = co_await async::select(storage->wait_app_state(true), terminate.wait());
        if (resumed.index() == 1) {
            co_await say_goodbye(*storage);
            co_return;
        }
        trace("about to start the api server anew");
        Round round = start_round(storage, port, may_drain, open);

        // The index of the event is its place here: 0 the server ended, 1 the selection changed, 2
        // the app was paused.
        auto event = co_await async::select(round.server.join(), selected.changed(),
                                            storage->wait_app_state(false));
        if (event.index() == 1) {
            trace("local network changed");
            trace("interrupting the api server");
            storage->send_interrupt();
        } else if (event.index() == 2) {
            trace("pause api server signal received");
            co_await say_goodbye(*storage);
        } else {
            const auto& outcome = std::get<0>(event);
            // Failure has two layers: the task itself did not end well, or it did and returned an
            // error. A server that returns an error before the stop gets a new round; one that
            // returns success ends the loop.
            const bool failed = !outcome.ok() || !outcome.value().ok();
            if (!failed || terminate.fired()) {
                drop_round(round);
                co_await say_goodbye(*storage);
                co_return;
            }
            // The rest of the round keeps running during this second; its teardown comes after.
            co_await async::sleep(server_restart_delay);
        }
        co_await end_round(round);
    }
}

}  // namespace tavirin::process
