/*
 * Turns the executor's queue-based send into an awaitable result: a SendFileReq is run against a
 * private context, and the one answer popped from its queue becomes success or a TaError.
 */
#include "service/cli2/resume_send.hpp"

#include "core/vocabulary_conv.hpp"
#include "service/cli2/handle_task.hpp"

namespace tavirin::service::cli2 {
namespace {

asio::awaitable<Result<void>> resume_send(std::shared_ptr<Storage> storage, std::uint16_t port,
                                          DeviceId peer, Uri uri) {
    auto [sender, receiver] = async::make_queue<Cli2Task>(1);
    {
        // Scoped so that this sender is gone before the pop: should the send task end without
        // answering, no sender is left and the pop can finish empty.
        Cli2Context context{std::move(sender), std::move(storage)};
        context.peer_port = port;
        Cli2Task task;
        auto* request = task.message.emplace().mutable_send_file_req();
        *request->mutable_device_id() = device_id_to_proto(peer);
        *request->mutable_uri() = uri_to_proto(uri);
        co_await handle_task(std::move(task), context);
        // The context's sender goes here; the send task holds its own until it has answered.
    }
    auto answer = co_await receiver.pop();
    if (!answer || !answer->message) co_return TaError::other("no answer");
    // An answer of any kind but an error counts as success.
    if (answer->message->has_error()) co_return error_from_proto(answer->message->error());
    co_return Result<void>{};
}

}  // namespace

api::ResumeSend resume_send_through_executor(std::shared_ptr<Storage> storage, std::uint16_t port) {
    return [storage = std::move(storage), port](DeviceId peer,
                                                Uri uri) -> asio::awaitable<Result<void>> {
        // The lambda is no coroutine itself: storage is copied into the frame of resume_send, so
        // the closure can be called again and need not outlive the send.
        return resume_send(storage, port, peer, std::move(uri));
    };
}

}  // namespace tavirin::service::cli2
