#include "process/api2_request.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "api2/api2.hpp"
#include "api2/connection.hpp"
#include "api2/message_id.hpp"
#include "core/storage.hpp"
#include "core/ta_error.hpp"

namespace tavirin::process {

namespace {

// The live connection that the device's entry holds in place of `closed`, on the same record
// (whose reply stream the request reads); none while `closed` is open (the wait ran out) or
// the device holds no other.
std::shared_ptr<api2::Api2Connection> held_instead(const KnownDevice& device,
                                                   const api2::Api2Connection& closed) {
    if (!closed.is_closed()) return nullptr;
    const std::shared_ptr<Storage> storage = device.api2->storage();
    if (!storage) return nullptr;
    const std::optional<KnownDevice> now = storage->device_by_id(device.id);
    if (!now || now->api2 != device.api2 || !now->connection) return nullptr;
    if (now->connection.get() == &closed || now->connection->is_closed()) return nullptr;
    return now->connection;
}

}  // namespace

TaError request_lost() {
    return TaError::user_friendly("connection lost");
}

asio::awaitable<Result<api2::Msg>> request_device(const KnownDevice& device, api2::Msg request,
                                                  api2::AnswerKinds kinds,
                                                  std::chrono::steady_clock::duration limit) {
    const TaError lost = request_lost();
    if (!device.api2 || !device.connection) co_return lost;
    request.set_id(api2::next_message_id());
    api2::ReplyStream replies = device.api2->subscribe_stream(request.id());
    // A further sending end of the device's outgoing broadcast, so that a request no
    // connection takes is known at once.
    api2::MsgBroadcast outgoing = device.api2->outgoing();
    // Each asking goes over another connection than the last, which closed: a closed connection
    // is never filed again, so the askings end.
    std::shared_ptr<api2::Api2Connection> connection = device.connection;
    for (;;) {
        // The answer is due only once the peer has the whole request, however long it takes to
        // cross a slow link or to wait behind another large message.
        const api2::WriteProgress::Watch frame = connection->written().watch(request.id());
        if (outgoing.send(api2::Msg(request)) == 0) co_return lost;
        auto answer =
            co_await api2::wait_answer(replies, kinds, connection->closed(), limit, &frame);
        if (answer) {
            if (answer->inner_case() == api2::Msg::kError)
                co_return error_from_proto(answer->error());
            co_return std::move(*answer);
        }
        connection = held_instead(device, *connection);
        if (!connection) co_return lost;
    }
}

}  // namespace tavirin::process
