// The handler of SendMessageReq: a short text that the peer's user sent to this device.
#include <cstdint>
#include <string>

#include "api2/handler_support.hpp"
#include "api2/handlers.hpp"
#include "api2/log.hpp"
#include "api2/on_exit.hpp"
#include "core/storage.hpp"
#include "core/time.hpp"

namespace tavirin::api2 {

asio::awaitable<void> handle_send_text_message(DeviceId device, std::weak_ptr<Storage> storage,
                                               MsgInbox incoming, MsgBroadcast outgoing) {
    const std::string who = device_id_text(device);
    OnExit on_exit([&] { log().trace("[handle_send_text_message][{}] terminating ", who); });
    auto refuse = [&](std::uint64_t id, const TaError& error) {
        Msg answer = error_answer(id, error);
        if (outgoing.send(answer) == 0) {
            log().error("[handle_send_text_message][{}] failed to reply, {}", who,
                        refused_send_debug(answer));
        }
    };

    for (;;) {
        auto received = co_await incoming.recv();
        if (!received) {
            log().error("[handle_send_text_message][{}] message, {}", who,
                        receive_error_debug(received));
            if (received.closed()) co_return;
            continue;
        }
        Msg& msg = *received;
        if (!msg.send_message_req().has_ts()) continue;
        log().trace("[handle_send_text_message][{}] message", who);

        // The wire time is read as signed milliseconds: 2^63 and above lie before 1970.
        auto ts = millis_to_utc(static_cast<std::int64_t>(msg.send_message_req().ts().inner()));
        if (!ts) {
            log().error("[handle_send_text_message][{}] failed to parse timestamp, {}", who,
                        error_debug(ts.error()));
            continue;
        }
        auto store = storage.lock();
        if (!store) {
            refuse(msg.id(), TaError::other(no_storage_text));
            continue;
        }
        // The text counts against the share of the address its device's connection came from.
        const auto known = store->device_by_id(device);
        if (!known) {
            refuse(msg.id(), TaError::user_friendly(not_connected_text));
            continue;
        }
        const TextMessage text{
            .peer = device,
            .ts = *ts,
            .direction = Direction::Incoming,
            .text = std::move(*msg.mutable_send_message_req()->mutable_text()),
            .copied = false,
            .delivery_status = DeliveryStatus::Delivered,
        };
        // A text sent again because its answer was lost is answered, not stored again: it
        // would show twice and go to the clipboard twice. The copy shares the text's bytes: a
        // refusal still tells whether it could ever fit.
        if (store->receive_incoming_text(text, known->address) == TextArrival::Refused) {
            const TaError refusal = store->incoming_text_refusal(text);
            store.reset();
            refuse(msg.id(), refusal);
            continue;
        }
        store.reset();

        Msg answer;
        answer.set_id(msg.id());
        answer.mutable_send_message_rep();
        if (outgoing.send(answer) == 0) {
            log().error("[handle_send_text_message][{}] failed to reply {}", who,
                        refused_send_debug(answer));
        }
    }
}

}  // namespace tavirin::api2
