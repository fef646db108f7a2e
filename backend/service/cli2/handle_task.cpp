/*
 * Runs one command of the message-driven executor. handle_task takes its own references to the
 * storage and the reply queue, and execute picks the work by the message's variant. Most commands
 * are awaited or called in place, sends are started as tasks of their own, and streams are started
 * and stopped through the registry in the context. A command that is not accepted is only logged,
 * and its sender gets no reply.
 */
#include "service/cli2/handle_task.hpp"

#include "core/vocabulary_conv.hpp"
#include "net/log.hpp"
#include "service/cli/faq.hpp"
#include "service/cli2/send_file_task.hpp"
#include "service/cli2/settings_commands.hpp"
#include "service/cli2/stream_registry.hpp"
#include "service/cli2/stream_tasks.hpp"
#include "service/cli2/transfer_commands.hpp"

namespace tavirin::service::cli2 {
namespace {

using Message = ::cli2::Cli2Message;

void log_unexpected(const Cli2Task& task) {
    TAVIRIN_LOG(error, cli2_log_target, "unexpected task: {}", message_debug(task));
}

// The send and stream tasks run on their own: the execution keeps no handle on a send task.
void start_detached(asio::awaitable<void> body) {
    // The body can outlive the command that started it, so it must not refer to the task's
    // message, which goes with handle_task's frame.
    async::spawn(std::move(body)).detach();
}

// False for a command that is not one of the executor's.
asio::awaitable<bool> execute(Message& message, std::uint64_t id,
                              const std::shared_ptr<Storage>& storage, ReplySender& reply,
                              Cli2Context& context) {
    // True means that the command was recognised, not that it succeeded: a reply dropped by a full
    // queue still counts as accepted.
    switch (message.variant_case()) {
        case Message::kSetNamePub:
            // Moving out of the message is fine here, as handle_task owns the task and does not
            // read an accepted one again.
            co_await set_name_pub(storage, std::move(*message.mutable_set_name_pub()));
            co_return true;
        case Message::kSetNetworkInterfacePub:
            co_await set_network_interface_pub(
                storage, std::move(*message.mutable_set_network_interface_pub()));
            co_return true;
        case Message::kSetDownloadsDirPub:
            co_await set_downloads_dir_pub(storage,
                                           std::move(*message.mutable_set_downloads_dir_pub()));
            co_return true;
        case Message::kDownloadsDirReq: {
            auto answer = co_await downloads_dir_req(storage);
            send_reply(reply, id, std::move(answer));
            co_return true;
        }
        case Message::kSetNameIsAskedReq: {
            // The request is passed by reference across the wait. It stays valid because the
            // message lives in handle_task's frame until execute has returned.
            auto answer = co_await set_name_is_asked_req(storage, message.set_name_is_asked_req());
            send_reply(reply, id, std::move(answer));
            co_return true;
        }
        case Message::kSetConfirmIncomingFileRemovalPub:
            co_await set_confirm_incoming_file_removal_pub(
                storage, message.set_confirm_incoming_file_removal_pub());
            co_return true;
        case Message::kConfirmIncomingFileRemovalReq: {
            auto answer = co_await confirm_incoming_file_removal_req(storage);
            send_reply(reply, id, std::move(answer));
            co_return true;
        }
        case Message::kWhatsNewReq: {
            auto answer = co_await whats_new_req(storage);
            // There may be nothing to tell. The command then ends without a reply but is still
            // accepted.
            if (answer) send_reply(reply, id, std::move(*answer));
            co_return true;
        }
        case Message::kSendFileReq: {
            const auto& request = message.send_file_req();
            // Both the device and the file are required. If either is missing, nothing is started
            // and the request ends up in the log as unexpected.
            if (!request.has_device_id() || !request.has_uri()) co_return false;
            // Detached, so this execution ends without waiting for the send. The task is given the
            // reply queue and the id to answer with.
            start_detached(send_file_task(uri_from_proto(request.uri()), storage, reply, id,
                                          device_id_from_proto(request.device_id()),
                                          context.peer_port));
            co_return true;
        }
        case Message::kSendTextReq: {
            auto& request = *message.mutable_send_text_req();
            // Checked before the text is moved out, so that a refused request is still whole when
            // handle_task logs it. A missing text is not refused.
            if (!request.has_device_id()) co_return false;
            start_detached(send_text_task(device_id_from_proto(request.device_id()),
                                          std::move(*request.mutable_text()), storage, reply, id,
                                          context.peer_port));
            co_return true;
        }
        case Message::kFaqReq: {
            Message answer;
            answer.set_faq_rep(cli::faq_html());
            send_reply(reply, id, std::move(answer));
            co_return true;
        }
        // Both pauses and the outgoing removal are plain calls that finish without suspending, so
        // a reference to the storage is enough for them.
        case Message::kPauseOutgoingFileReq:
            pause_outgoing_file_req(*storage, reply, id, message.pause_outgoing_file_req());
            co_return true;
        case Message::kPauseIncomingFileReq:
            pause_incoming_file_req(*storage, reply, id, message.pause_incoming_file_req());
            co_return true;
        case Message::kRemoveOutgoingFileReq:
            remove_outgoing_file_req(*storage, reply, id, message.remove_outgoing_file_req());
            co_return true;
        case Message::kRemoveIncomingFileReq:
            // Awaited, unlike the calls above, and given the shared pointer so that the storage
            // stays alive across the waits.
            co_await remove_incoming_file_req(storage, reply, id,
                                              message.remove_incoming_file_req());
            co_return true;
        case Message::kResumeOutgoingFileReq:
            // Awaited rather than detached like the sends, so this execution lasts until the
            // resume request's coroutine returns.
            co_await resume_outgoing_file_req(storage, reply, id,
                                              message.resume_outgoing_file_req(), context.peer_port,
                                              context.peer_connect_limit);
            co_return true;
        case Message::kResumeIncomingFileReq:
            co_await resume_incoming_file_req(storage, reply, id,
                                              message.resume_incoming_file_req(), context.peer_port,
                                              context.peer_connect_limit);
            co_return true;
        case Message::kPeersStreamStart:
            // The stream is registered under the id of this Start. One started with id 7 is ended
            // by an End task that carries id 7 as well.
            co_await start_stream(*context.streams, id, peers_stream(id, storage, reply));
            co_return true;
        case Message::kNetworkInterfacesStreamStart:
            co_await start_stream(*context.streams, id,
                                  network_interface_stream(id, storage, reply));
            co_return true;
        case Message::kCurrentNetworkStreamStart:
            co_await start_stream(*context.streams, id, current_network_stream(id, storage, reply));
            co_return true;
        case Message::kChatStreamStart:
            co_await start_stream(*context.streams, id,
                                  chat_stream(message.chat_stream_start(), id, storage, reply));
            co_return true;
        case Message::kPeersStreamEnd:
        case Message::kNetworkInterfacesStreamEnd:
        case Message::kCurrentNetworkStreamEnd:
        case Message::kChatStreamEnd:
            // The four End variants share one branch because the registry is keyed by id alone.
            // The kind of stream is not compared here, so the id decides what is stopped.
            co_await stop_stream(*context.streams, id);
            co_return true;
        // A message with no variant set lands here too, as do variants that are answers and not
        // commands.
        default:
            co_return false;
    }
}

}  // namespace

// The context is only borrowed and must stay alive until this coroutine ends, since starting and
// stopping streams use its registry across their waits.
asio::awaitable<void> handle_task(Cli2Task task, Cli2Context& context) {
    // References of the execution's own: a task it starts keeps them for as long as it runs.
    std::shared_ptr<Storage> storage = context.storage;
    ReplySender reply = context.reply;
    // Stays false for a task without a message, which is then logged as None.
    bool accepted = false;
    if (task.message) {
        const std::uint64_t id = task.id;
        accepted = co_await execute(*task.message, id, storage, reply, context);
    }
    if (!accepted) log_unexpected(task);
}

}  // namespace tavirin::service::cli2
