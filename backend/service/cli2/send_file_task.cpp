/*
 * Runs the control service's send paths for the executor: each task rebuilds the protobuf request
 * from typed values, makes a CliService for this one call, awaits the send and queues one reply
 * under the command's id.
 */
#include "service/cli2/send_file_task.hpp"

#include "core/vocabulary_conv.hpp"
#include "service/cli/sending.hpp"

namespace tavirin::service::cli2 {
namespace {

// The value held by a successful outcome is not read; set_rep alone decides which Rep goes out, so
// one template serves both sends.
template <class Rep, class SetRep>
void answer(ReplySender& reply, std::uint64_t id, const Result<Rep>& outcome, SetRep set_rep) {
    ::cli2::Cli2Message message;
    if (outcome) {
        set_rep(message);
    } else {
        message = error_message(outcome.error());
    }
    send_reply(reply, id, std::move(message));
}

}  // namespace

asio::awaitable<void> send_file_task(Uri uri, std::shared_ptr<Storage> storage, ReplySender reply,
                                     std::uint64_t id, DeviceId device, std::uint16_t port) {
    ::cli::SendFileReq request;
    *request.mutable_device_id() = device_id_to_proto(device);
    *request.mutable_uri() = uri_to_proto(uri);
    // The service lives in this coroutine's frame and so outlasts the awaited send that is given
    // it.
    const cli::CliService service{std::move(storage), cli2_chunk_size, port};
    auto sent = co_await cli::send_file(service, std::move(request));
    // Calling the mutable accessor is enough to mark the empty Rep as present.
    answer(reply, id, sent, [](::cli2::Cli2Message& m) { m.mutable_send_file_rep(); });
}

asio::awaitable<void> send_text_task(DeviceId device, std::string text,
                                     std::shared_ptr<Storage> storage, ReplySender reply,
                                     std::uint64_t id, std::uint16_t port) {
    ::cli::SendTextReq request;
    *request.mutable_device_id() = device_id_to_proto(device);
    request.set_text(std::move(text));
    const cli::CliService service{std::move(storage), cli2_chunk_size, port};
    auto sent = co_await cli::send_text(service, std::move(request));
    answer(reply, id, sent, [](::cli2::Cli2Message& m) { m.mutable_send_text_rep(); });
}

}  // namespace tavirin::service::cli2
