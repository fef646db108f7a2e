/*
 * Dials a discovered address and finds out which of two protocols the device behind it speaks. An
 * api2 greeting goes out over a plain TCP connection; a valid answer turns that connection into a
 * control connection handed to Storage, and a failed greeting leads to Hello at the same address
 * and port. The TCP connect and the wait for the greeting's answer each race a timer, so a silent
 * candidate cannot hold the run there.
 */
#include "service/api/approve.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>

#include "api2/frame.hpp"
#include "api2/message_id.hpp"
#include "core/tcp_stream.hpp"
#include "net/log.hpp"
#include "service/api/client_channel.hpp"
#include "service/api/hello_peer.hpp"
#include "service/api/log_targets.hpp"
#include "service/api/wire_ids.hpp"

namespace tavirin::service::api {

namespace {

using namespace asio::experimental::awaitable_operators;

// Made to be one side of a `||` race: when the other side succeeds first, this wait is cancelled
// and its timer goes with the frame.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// The TCP connection to the candidate's peer port, or nothing (logged).
asio::awaitable<std::optional<asio::ip::tcp::socket>> approve_tcp_connect(
    const asio::ip::address& candidate, std::uint16_t port) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    std::error_code error;
    // Captures by reference, which holds because the race is awaited right here, while the socket,
    // the error and the lambda itself are alive.
    auto connect = [&]() -> asio::awaitable<void> {
        // as_tuple brings the error back as a value. A thrown one would not count as success for
        // `||`, which would then wait on for the timer, and a refused connection would take the
        // full three seconds to report.
        auto [e] = co_await socket.async_connect(asio::ip::tcp::endpoint(candidate, port),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
        error = e;
    };
    auto outcome = co_await (connect() || sleep_for(connect_timeout));
    // Index 1 is the timer. The cancelled connect may have left its own "aborted" in `error`, so
    // the time-out is written after the race, over it.
    if (outcome.index() == 1) error = asio::error::timed_out;
    if (error) {
        net::logger(process_log_target)
            ->trace("[approve][{}] tcp connect failed, {}", candidate.to_string(),
                    error_from_io(error).text());
        co_return std::nullopt;
    }
    co_return std::move(socket);
}

// The candidate's identity from a valid answer to the greeting `id`, or nothing.
std::optional<std::pair<DeviceId, std::string>> judge(const api2::Msg& answer, std::uint64_t id) {
    // Each rejection looks the same to the caller: another kind of message, no device id, or a
    // foreign message id. For the greeting 7, an answer 7 with a device id passes and an answer 8
    // does not.
    if (!answer.has_open_control_rep() || !answer.open_control_rep().has_device_id()) {
        return std::nullopt;
    }
    // An answer under another id is "greeting reply id doesn't match the request id".
    if (answer.id() != id) return std::nullopt;
    const auto& rep = answer.open_control_rep();
    return std::pair{id_from_proto(rep.device_id()), cut_device_name(rep.device_name())};
}

}  // namespace

asio::awaitable<void> approve(asio::ip::address candidate, DeviceId own_id,
                              std::shared_ptr<Storage> storage, std::uint16_t port) {
    auto log = net::logger(process_log_target);
    const std::string address = candidate.to_string();
    log->trace("[approve][{}] start", address);
    auto socket = co_await approve_tcp_connect(candidate, port);
    if (!socket) co_return;
    // The local address is read before the socket is moved into the stream. This overload does not
    // throw: if the connection is already broken, the address is just the default one.
    std::error_code unknown;
    const asio::ip::address own_end = socket->local_endpoint(unknown).address();
    Stream stream =
        make_stream(std::make_shared<TcpStream>(std::move(*socket), storage->peer_sockets()));

    const auto stored_id = storage->own_id();
    // The parameter stands in only when Storage cannot give an id.
    const DeviceId me = stored_id ? *stored_id : own_id;
    api2::Msg greeting;
    greeting.set_id(api2::next_message_id());
    *greeting.mutable_open_control_req()->mutable_device_id() = id_to_proto(me);
    greeting.mutable_open_control_req()->set_device_name(storage->name());

    std::optional<std::pair<DeviceId, std::string>> identity;
    // A result that tests false means the greeting went out. A failed send, a time-out, a failed
    // read and a rejected answer all leave `identity` empty, and so all lead to Hello.
    if (!co_await api2::send_msg(stream.writer, greeting)) {
        auto answer =
            co_await (api2::recv_msg(stream.reader) || sleep_for(greeting_answer_timeout));
        // Index 0 is the receive, but a read that failed can win the race too, so its result is
        // checked before value() is taken.
        if (answer.index() == 0 && std::get<0>(answer).ok()) {
            identity = judge(std::get<0>(answer).value(), greeting.id());
        }
    }

    if (identity) {
        // This device under another address: nothing to register.
        if (identity->first == own_id) co_return;
        log->trace("[approve][{}][{}] connected via api2", address, identity->second);
        const DeviceId id = identity->first;
        // Name and stream are moved away here, so the refusal below is logged with the id and the
        // address alone.
        auto attached = storage->attach_connection(
            id, std::move(identity->second),
            ControlConnection{std::move(stream), candidate, DialledBy::this_device, own_end});
        if (!attached) {
            log->error("[approve][{}] device {} refused, {}", address, device_id_text(id),
                       error_display(attached.error()));
        }
        // Ends the run even after a refusal: the candidate has proved that it speaks api2, so
        // Hello is not tried.
        co_return;
    }

    // The greeting failed: maybe the candidate speaks only the peer service. The api2
    // connection stays open until Hello has its answer.
    const auto id_now = storage->own_id();
    auto answer = co_await hello_peer(id_now ? *id_now : own_id, storage->name(), candidate, port);
    if (!answer || answer->id == own_id) {
        log->trace("[approve][{}] not a peer", address);
        co_return;
    }
    const auto added =
        storage->add_peer_if_unknown(Peer{answer->id, std::move(answer->name), candidate});
    // Only a full list is worth an error line; any other outcome ends the run quietly.
    if (added.outcome == PeerAddition::Outcome::Full) {
        log->error("[approve][{}] too many peers, {} refused", address, device_id_text(answer->id));
    }
}

}  // namespace tavirin::service::api
