/*
 * Delivers one text to a peer and records it afterwards. send_text_to_peer() starts
 * send_and_keep() as a separate task and waits for it; that task reads the own id, connects, sends
 * and stores in this order, and a failure before the store returns early, leaving no record.
 */
#include "service/cli/send_text.hpp"

#include "async/task.hpp"
#include "core/short_hash.hpp"
#include "core/vocabulary_conv.hpp"
#include "net/log.hpp"
#include "service/api/api_client.hpp"
#include "service/cli/cli_service.hpp"

namespace tavirin::service::cli {

void log_send_message_failure(DeviceId peer, const grpc::Status& status) {
    net::logger(cli_log_target)
        ->error("failed to send message to {}, {}", short_hash(peer), api::status_text(status));
}

namespace {

asio::awaitable<Result<void>> send_and_keep(std::shared_ptr<Storage> owner, Peer peer,
                                            TextMessage message, std::uint16_t port) {
    // The reference stays valid across the awaits because owner lives in the coroutine's frame.
    Storage& storage = *owner;
    auto own_id = storage.own_id();
    if (!own_id) co_return std::move(own_id).error();
    auto client = co_await api::ApiClient::connect(peer.ip, port);
    if (!client) {
        net::logger(cli_log_target)
            ->error("failed to connect to the peer, {}", client.error().text());
        co_return TaError::other(client.error().text());
    }
    ::api::SendMessageReq request;
    *request.mutable_id() = device_id_to_proto(*own_id);
    *request.mutable_ts() = millis_to_proto(message.ts);
    // The request gets the text from a message that must stay whole, since the same message is
    // stored after the peer's answer.
    request.set_text(message.text.str());
    // The deadline is a point in time taken after connecting, so the time spent on the connection
    // does not shorten the 30 seconds.
    auto sent = co_await client->send_message(
        std::move(request), std::chrono::system_clock::now() + send_message_timeout);
    if (!sent.ok()) {
        log_send_message_failure(peer.id, sent.status());
        co_return error_from_status(sent.status());
    }
    message.delivery_status = DeliveryStatus::Delivered;
    (void)storage.add_text(std::move(message));
    co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> send_text_to_peer(std::shared_ptr<Storage> storage, Peer peer,
                                                TextMessage message, std::uint16_t port) {
    // A task of its own: a caller that goes meanwhile (its control call cancelled) must not cut
    // the call to the peer, which may have taken the text already; the record is written
    // whenever the peer answers.
    auto send =
        async::spawn(send_and_keep(std::move(storage), std::move(peer), std::move(message), port));
    auto sent = co_await send.join();
    // Two layers of failure: an error from join() means the task itself gave no result, while the
    // inner Result carries what send_and_keep() reported.
    if (!sent) co_return error_from_io(sent.error());
    co_return std::move(*sent);
}

}  // namespace tavirin::service::cli
