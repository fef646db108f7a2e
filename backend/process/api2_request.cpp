#include "process/api2_request.hpp"

#include <utility>

#include "api2/api2.hpp"
#include "api2/connection.hpp"
#include "api2/message_id.hpp"
#include "core/ta_error.hpp"

namespace tavirin::process {

asio::awaitable<Result<api2::Msg>> request_device(const KnownDevice& device, api2::Msg request,
                                                  api2::AnswerKinds kinds,
                                                  std::chrono::steady_clock::duration limit) {
    const TaError lost = TaError::user_friendly("connection lost");
    if (!device.api2 || !device.connection) co_return lost;
    request.set_id(api2::next_message_id());
    api2::ReplyStream replies = device.api2->subscribe_stream(request.id());
    // A further sending end of the device's outgoing broadcast, so that a request no
    // connection takes is known at once.
    api2::MsgBroadcast outgoing = device.api2->outgoing();
    // The answer is due only once the peer has the whole request, however long it takes to
    // cross a slow link or to wait behind another large message.
    const api2::WriteProgress::Watch frame = device.connection->written().watch(request.id());
    if (outgoing.send(std::move(request)) == 0) co_return lost;
    auto answer = co_await api2::wait_answer(replies, std::move(kinds), device.connection->closed(),
                                             limit, &frame);
    if (!answer) co_return lost;
    if (answer->inner_case() == api2::Msg::kError) co_return error_from_proto(answer->error());
    co_return std::move(*answer);
}

}  // namespace tavirin::process
