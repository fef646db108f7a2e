#pragma once
// Device b as a test plays it for a send of device a: the api2 record a's task publishes into,
// and the answers the test gives, step by step, up to the wait of a's task it wants.

#include <optional>
#include <vector>

#include "api2.pb.h"
#include "async/broadcast.hpp"
#include "async/inboxes.hpp"
#include "async/watch.hpp"
#include "backend/transfer/memory_link.hpp"
#include "core/storage.hpp"
#include "core/stream.hpp"
#include "core/vocabulary_conv.hpp"
#include "transfer/task_message.hpp"

namespace tavirin::transfer::testing {

// Device b as a test plays it: what a's task publishes, and what the test answers.
struct ScriptedPeer {
    PeerRecord record;
    async::Watch<bool> closed{false};
};

// The waits of a's task that a test stops at: for the answer to its offer, for the position
// after the size, while its bytes go (once some have come), for the confirmation after its Hash.
enum class Wait { Reply, FilePos, Bytes, Confirmation };

// Plays b up to a's `wait`: answers the offer, then the size with FilePos(`had`), then takes
// the bytes over the transport a dialled and reads the Hash after them. At Bytes the transport
// is closed once some bytes came. The task's id, or none when a did not follow the exchange.
inline asio::awaitable<std::optional<TransferId>> play_until(
    Wait wait, Storage& b, async::Broadcast<Msg>::Receiver& from_a, async::Inboxes<Msg> to_a,
    DeviceId a, std::uint64_t had = 0) {
    auto next = [&]() -> asio::awaitable<std::optional<Msg>> {
        auto msg = co_await from_a.recv();
        if (!msg) co_return std::nullopt;
        co_return std::move(msg).value();
    };
    auto offer = co_await next();
    if (!offer || !offer->has_send_task_req()) co_return std::nullopt;
    const TransferId task_id = id_from_proto(offer->send_task_req().task_id());
    if (wait == Wait::Reply) co_return task_id;
    Msg reply;
    reply.set_id(offer->id());
    reply.mutable_send_task_rep();
    co_await to_a.send(reply);
    auto size = co_await next();
    if (!size || !is_task_msg_of(*size, task_id) || !size->send_task_msg().has_file_size())
        co_return std::nullopt;
    if (wait == Wait::FilePos) co_return task_id;
    co_await to_a.send(task_envelope(task_id, file_pos_msg(had)));
    auto use = co_await next();
    if (!use || !is_task_msg_of(*use, task_id) || !use->send_task_msg().has_use_transport_id())
        co_return std::nullopt;
    Stream transport =
        co_await b.take_transport(a, id_from_proto(use->send_task_msg().use_transport_id()));
    std::vector<char> bytes(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await transport.reader.read_some(asio::buffer(bytes));
        if (ec) break;
        if (wait == Wait::Bytes && n > 0) co_return task_id;
    }
    if (wait == Wait::Bytes) co_return std::nullopt;
    auto hash = co_await next();
    if (!hash || !is_task_msg_of(*hash, task_id) || !hash->send_task_msg().has_hash())
        co_return std::nullopt;
    co_return task_id;
}

}  // namespace tavirin::transfer::testing
