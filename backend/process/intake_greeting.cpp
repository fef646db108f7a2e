// The accepting side of the api2 greeting: control connections go to their device, transport
// connections wait for their transfer.
#include <fmt/format.h>

#include "api2/frame.hpp"
#include "async/task.hpp"
#include "core/device_name.hpp"
#include "core/proto_debug.hpp"
#include "core/ta_error.hpp"
#include "core/tcp_stream.hpp"
#include "net/log.hpp"
#include "process/intake.hpp"
#include "process/log_target.hpp"
#include "service/api/wire_ids.hpp"

namespace tavirin::process {

using service::api::id_from_proto;
using service::api::id_to_proto;

std::string this_is_me() {
    return "this is me";
}

namespace {

// The whole message goes into the error text, which register_api2_connection then logs.
TaError unexpected_greeting(const api2::Msg& msg) {
    return TaError::other(fmt::format("expected a greeting reply, got {}", debug_form(msg)));
}

// The connection filed, or why not (nothing is then answered or filed).
asio::awaitable<std::optional<TaError>> greet(IncomingConnection& connection, Storage& storage) {
    auto log = net::logger(process_log_target);
    const auto own = storage.own_id();
    // Without an own id neither the self check nor the control reply can be made, so this ends
    // before anything is read.
    if (!own) co_return own.error();
    const DeviceId own_id = *own;
    const std::string own_name = storage.name();

    auto first = co_await api2::recv_msg(connection.stream.reader);
    if (!first) co_return first.error().to_ta_error();
    // A reference into first, which has to stay alive and unmoved across the awaits below, since
    // both branches go on reading msg after sending their reply.
    const api2::Msg& msg = first.value();

    if (msg.has_open_control_req() && msg.open_control_req().has_device_id()) {
        const DeviceId peer_id = id_from_proto(msg.open_control_req().device_id());
        // Compared before a place is held, so a device that dials itself takes no place in the
        // list.
        if (peer_id == own_id) co_return TaError::other(this_is_me());
        // A new device that the list cannot take is refused before anything is answered.
        auto place = storage.hold_device_place(peer_id);
        if (!place) co_return std::move(place).error();
        api2::Msg reply;
        // The reply carries the request's own id, so the dialling side can match the two.
        reply.set_id(msg.id());
        *reply.mutable_open_control_rep()->mutable_device_id() = id_to_proto(own_id);
        reply.mutable_open_control_rep()->set_device_name(own_name);
        // Sent while the stream is still ours: the attach below moves the stream away, writer
        // included. The place held above stays in this frame during the wait and is handed over
        // only with the connection.
        if (auto failed = co_await api2::send_msg(connection.stream.writer, reply)) {
            co_return failed->to_ta_error();
        }
        std::string peer_name = cut_device_name(msg.open_control_req().device_name());
        // This overload reports an error instead of throwing. A socket that has lost its
        // connection by now gives a default endpoint, so own_end is then the unspecified address,
        // the same value as when there is no tcp at all.
        std::error_code unknown;
        const asio::ip::address own_end =
            connection.tcp ? connection.tcp->socket().local_endpoint(unknown).address()
                           : asio::ip::address();
        log->trace("[accept_api2_connections][{}][{}] control accepted", device_id_text(peer_id),
                   peer_name);
        auto attached =
            storage.attach_connection(peer_id, std::move(peer_name),
                                      ControlConnection{std::move(connection.stream),
                                                        connection.peer, DialledBy::peer, own_end},
                                      std::move(*place));
        if (!attached) co_return std::move(attached).error();
        co_return std::nullopt;
    }

    // Both ids must be present: a data request that lacks either one falls through to the
    // unexpected greeting below.
    if (msg.has_open_data_req() && msg.open_data_req().has_device_id() &&
        msg.open_data_req().has_transport_id()) {
        const DeviceId device = id_from_proto(msg.open_data_req().device_id());
        const TransportId transport = id_from_proto(msg.open_data_req().transport_id());
        api2::Msg reply;
        reply.set_id(msg.id());
        // The call is made for its side effect. It marks the empty reply body as present; without
        // it the message would carry an id and no answer.
        reply.mutable_open_data_rep();
        // A failed send ends here, so a transport whose dialler never got the reply is not put
        // into storage.
        if (auto failed = co_await api2::send_msg(connection.stream.writer, reply)) {
            co_return failed->to_ta_error();
        }
        log->trace("[accept_api2_connections][{}] transport accepted", device_id_text(transport));
        // The reader keeps whatever followed the greeting: the transfer reads it first.
        co_await storage.put_transport(device, transport, std::move(connection.stream));
        co_return std::nullopt;
    }

    co_return unexpected_greeting(msg);
}

}  // namespace

// The connection is taken by value and lives in this coroutine's frame, so the reference greet
// holds stays valid across its awaits. On success greet has moved the stream out; on failure, what
// is left goes when the frame ends.
asio::awaitable<void> register_api2_connection(IncomingConnection connection,
                                               std::shared_ptr<Storage> storage) {
    auto failure = co_await greet(connection, *storage);
    if (failure) {
        net::logger(process_log_target)->error("failed to accept, {}", error_debug(*failure));
    }
}

asio::awaitable<void> accept_api2_connections(std::shared_ptr<Storage> storage,
                                              ConnectionReceiver api2) {
    const auto runtime = async::Handle::current();
    for (;;) {
        // An empty result means the queue has closed, and this is the loop's only way out.
        auto next = co_await api2.pop();
        if (!next) co_return;
        // Each greeting runs as a detached task, so a peer that is slow to finish holds up only
        // itself and not the queue. Every task gets its own share of storage, which therefore
        // outlives this loop if a greeting is still running.
        async::spawn(runtime, register_api2_connection(std::move(*next), storage)).detach();
    }
}

}  // namespace tavirin::process
