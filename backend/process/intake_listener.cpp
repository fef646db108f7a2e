// The listener of the shared peer port and the routing of each accepted connection.
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <vector>

#include "async/os_error.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "core/ta_error.hpp"
#include "net/largest_holder.hpp"
#include "net/log.hpp"
#include "net/repeat_throttle.hpp"
#include "process/intake.hpp"
#include "process/log_target.hpp"
#include "service/api/peer_port.hpp"

namespace tavirin::process {

using service::api::PortProtocol;

std::pair<ConnectionSender, ConnectionReceiver> make_connection_queue() {
    return async::make_queue<IncomingConnection>(connection_queue_capacity);
}

namespace {

// Accepts to pending connections that the system keeps for us before it refuses more.
constexpr int listen_backlog = 1024;
// After an accept failed for want of descriptors or memory: give the routing tasks time to
// free some instead of spinning on the full table.
constexpr auto accept_retry_pause = std::chrono::milliseconds(100);
// After the listening socket itself failed: open it again after this long.
constexpr auto relisten_pause = std::chrono::seconds(1);

// The connections accepted and not yet handed to their protocol, oldest first. Past the cap
// one is closed to make room (see make_room): a host that floods the port with silent
// connections then only pushes out its own, and a peer's greeting still gets its turn.
class Unclassified {
public:
    // One place in the list, from the accept to the hand-over (or the close).
    class Slot {
    public:
        Slot(std::shared_ptr<Unclassified> list, std::uint64_t id)
            : list_(std::move(list)), id_(id) {}
        Slot(Slot&& other) noexcept
            : list_(std::move(other.list_)), id_(std::exchange(other.id_, 0)) {}
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { release(); }
        // The connection has shown its protocol: it no longer counts.
        void release() {
            if (list_) list_->remove(id_);
            list_.reset();
        }

    private:
        std::shared_ptr<Unclassified> list_;
        std::uint64_t id_;
    };

    // Makes room for one more below `limit`, and answers the addresses of those closed. The
    // one to go is the oldest connection of the address that holds the most places: a host
    // that floods the port, however fast it dials, pushes out only its own connections, and a
    // peer whose first bytes come a little after its connect keeps its place.
    std::vector<asio::ip::address> make_room(std::size_t limit) {
        std::vector<asio::ip::address> closed;
        std::lock_guard lock(mutex_);
        while (!entries_.empty() && entries_.size() >= limit) {
            const auto gone = net::oldest_of_largest_holder(
                entries_.begin(), entries_.end(),
                [](const Entry& entry) -> const asio::ip::address& { return entry.peer; },
                [](const Entry&) { return true; });
            gone->task.abort();
            closed.push_back(gone->peer);
            entries_.erase(gone);
        }
        return closed;
    }
    std::uint64_t add(asio::ip::address peer) {
        std::lock_guard lock(mutex_);
        entries_.push_back({++last_id_, peer, {}});
        return last_id_;
    }
    // The task is known only once spawned; one that has already ended is gone from the list.
    void set_task(std::uint64_t id, async::AbortHandle task) {
        std::lock_guard lock(mutex_);
        for (auto& entry : entries_) {
            if (entry.id == id) entry.task = std::move(task);
        }
    }

private:
    struct Entry {
        std::uint64_t id;
        asio::ip::address peer;
        async::AbortHandle task;
    };
    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&](const Entry& entry) { return entry.id == id; });
    }

    std::mutex mutex_;
    std::deque<Entry> entries_;
    std::uint64_t last_id_ = 0;
};

// Reads until the buffered bytes tell the protocol. A connection that ends or fails before
// that goes to the peer service with what came, which then closes it.
asio::awaitable<PortProtocol> read_protocol(StreamReader& reader) {
    for (;;) {
        const PortProtocol kind =
            service::api::classify_first_bytes(reader.buffered(), StreamReader::capacity);
        if (kind != PortProtocol::NeedMore) co_return kind;
        const std::error_code error = co_await reader.fill();
        if (error) co_return PortProtocol::NotApi2;
    }
}

asio::awaitable<void> route_tcp_connection(asio::ip::tcp::socket socket, asio::ip::address peer,
                                           int listener_fd, ConnectionSender api1,
                                           ConnectionSender api2,
                                           std::shared_ptr<PeerSockets> peers, IntakeLimits limits,
                                           Unclassified::Slot slot) {
    auto log = net::logger(process_log_target);
    auto tcp = std::make_shared<TcpStream>(std::move(socket), std::move(peers));
    IncomingConnection connection{tcp, make_stream(tcp), peer, listener_fd};
    const auto kind = co_await async::with_timeout(limits.first_bytes_timeout,
                                                   read_protocol(connection.stream.reader));
    if (!kind) {
        log->trace("[accept_tcp_connections][{}] no protocol shown in time, closed",
                   peer.to_string());
        co_return;
    }
    slot.release();
    const bool is_api2 = *kind == PortProtocol::Api2;
    if (is_api2) {
        log->trace("[accept_tcp_connections][{}] api2", peer.to_string());
    } else {
        log->trace("[accept_tcp_connections][{}] api1", peer.to_string());
    }
    // Waits while the queue is full; a queue whose taker is gone drops the connection.
    ConnectionSender& queue = is_api2 ? api2 : api1;
    co_await queue.push(std::move(connection));
}

std::error_code open_listener(asio::ip::tcp::acceptor& listener,
                              const asio::ip::tcp::endpoint& at) {
    std::error_code error;
    listener.open(at.protocol(), error);
    // On Linux this lets no second listener share the port; it only lets the next round bind
    // while the connections that this round closed still sit in TIME_WAIT.
    if (!error) listener.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
    if (!error) listener.bind(at, error);
    if (!error) listener.listen(listen_backlog, error);
    if (error) {
        std::error_code ignored;
        listener.close(ignored);
    }
    return error;
}

// Reports a failure of the listener: the first at once, then at most once a minute.
void report_listener_failure(net::RepeatThrottle& throttle, const char* what,
                             const std::error_code& error) {
    const auto held = throttle.report();
    if (!held) return;
    net::logger(process_log_target)
        ->error("[accept_tcp_connections] {}, {}{}", what, error_from_io(error).text(),
                net::held_back_note(*held));
}

}  // namespace

asio::awaitable<std::error_code> accept_tcp_connections(ConnectionSender api1,
                                                        ConnectionSender api2,
                                                        std::shared_ptr<PeerSockets> peers,
                                                        asio::ip::address_v4 address,
                                                        std::uint16_t port, IntakeLimits limits) {
    net::logger(process_log_target)->trace("listening on {}:{}", address.to_string(), port);
    asio::ip::tcp::acceptor listener(co_await asio::this_coro::executor);
    const std::error_code error = open_listener(listener, {address, port});
    if (error) co_return error;
    co_await accept_on(std::move(listener), std::move(api1), std::move(api2), std::move(peers),
                       limits);
    co_return std::error_code();
}

asio::awaitable<void> accept_on(asio::ip::tcp::acceptor listener, ConnectionSender api1,
                                ConnectionSender api2, std::shared_ptr<PeerSockets> peers,
                                IntakeLimits limits) {
    auto log = net::logger(process_log_target);
    auto unclassified = std::make_shared<Unclassified>();
    const auto runtime = async::Handle::current();
    net::RepeatThrottle throttle;
    std::error_code ignored;
    const asio::ip::tcp::endpoint at = listener.local_endpoint(ignored);
    for (;;) {
        auto [error, socket] =
            co_await listener.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (error) {
            switch (async::classify_accept_failure(error)) {
                case async::AcceptFailure::ConnectionGone:
                    continue;
                case async::AcceptFailure::ResourceShortage:
                    report_listener_failure(throttle, "accept failed", error);
                    co_await async::sleep(accept_retry_pause);
                    continue;
                case async::AcceptFailure::Aborted:
                    co_return;
                case async::AcceptFailure::Other:
                    break;
            }
            // The listening socket itself is in doubt: a new one on the same address and port
            // after a pause, for as long as the round lasts.
            report_listener_failure(throttle, "accept failed, listening again", error);
            listener.close(ignored);
            for (;;) {
                co_await async::sleep(relisten_pause);
                const std::error_code reopened = open_listener(listener, at);
                if (!reopened) break;
                report_listener_failure(throttle, "failed to listen again", reopened);
            }
            continue;
        }
        const auto remote = socket.remote_endpoint(ignored);
        const auto peer = remote.address();
        log->trace("[accept_tcp_connections][{}] incoming connection candidate", peer.to_string());
        for (const auto& oldest : unclassified->make_room(limits.max_unclassified)) {
            log->trace(
                "[accept_tcp_connections][{}] too many connections without a protocol yet, the "
                "oldest closed",
                oldest.to_string());
        }
        const std::uint64_t id = unclassified->add(peer);
        auto task = async::spawn(
            runtime,
            route_tcp_connection(std::move(socket), peer, listener.native_handle(), api1, api2,
                                 peers, limits, Unclassified::Slot(unclassified, id)));
        unclassified->set_task(id, task.abort_handle());
        task.detach();
    }
}

}  // namespace tavirin::process
