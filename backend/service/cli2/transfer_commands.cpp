/*
 * Carries out the pause, remove and resume commands on single transfers, each path queueing one
 * reply. Pausing, and removing an outgoing record, are plain calls; removing an incoming one also
 * awaits the removal of its partial file. A resume passes through stages that can each end it: the
 * common start, a claim on the record, the search for the peer's address, and the network call,
 * which sends the file for an outgoing record and asks the peer to send it for an incoming one.
 */
#include "service/cli2/transfer_commands.hpp"

#include "net/log.hpp"
#include "service/api/call_result.hpp"
#include "service/api/send_file_to_peer.hpp"
#include "service/cli/transfer_control.hpp"
#include "service/cli/transport.hpp"
#include "service/cli2/peer_address.hpp"
#include "service/cli2/send_file_task.hpp"

namespace tavirin::service::cli2 {
namespace {

using Message = ::cli2::Cli2Message;

template <class SetRep>
void reply_ok(ReplySender& reply, std::uint64_t id, SetRep set_rep) {
    Message message;
    set_rep(message);
    send_reply(reply, id, std::move(message));
}

void reply_error(ReplySender& reply, std::uint64_t id, TaError error) {
    send_reply(reply, id, error_message(error));
}

// The answer when a resume ends at its common start; none when the command must reach the peer
// itself.
template <class Record, class SetRep>
std::optional<Message> early_answer(const cli::ResumeStart<Record>& start, SetRep set_rep) {
    Message message;
    switch (start.route) {
        case cli::ResumeRoute::NotFound:
            return error_message(TaError::user_friendly("not found"));
        case cli::ResumeRoute::Api2Connected:
            set_rep(message);
            return message;
        case cli::ResumeRoute::Api2Waiting:
            return error_message(cli::sending_will_continue());
        // The one listed route that leaves the result empty, which tells the caller to go on and
        // claim the record.
        case cli::ResumeRoute::NoApi2Device:
            break;
    }
    return std::nullopt;
}

// With no peer listed under the id and a closed device connection, both steps come up empty, and
// the resumes answer "not connected".
std::optional<asio::ip::address> peer_address(const Storage& storage, DeviceId peer) {
    return resolve_peer_address(first_peer_address(storage, peer), storage, peer);
}

}  // namespace

void pause_outgoing_file_req(Storage& storage, ReplySender& reply, std::uint64_t id,
                             RecordId transfer) {
    cli::pause_outgoing_transfer(storage, transfer);
    reply_ok(reply, id, [](Message& m) { m.mutable_pause_outgoing_file_rep(); });
}

void pause_incoming_file_req(Storage& storage, ReplySender& reply, std::uint64_t id,
                             RecordId transfer) {
    cli::pause_incoming_transfer(storage, transfer);
    reply_ok(reply, id, [](Message& m) { m.mutable_pause_incoming_file_rep(); });
}

void remove_outgoing_file_req(Storage& storage, ReplySender& reply, std::uint64_t id,
                              RecordId transfer) {
    cli::remove_outgoing_transfer(storage, transfer);
    reply_ok(reply, id, [](Message& m) { m.mutable_remove_outgoing_file_rep(); });
}

asio::awaitable<void> remove_incoming_file_req(std::shared_ptr<Storage> storage, ReplySender& reply,
                                               std::uint64_t id, RecordId transfer) {
    const auto found = storage->incoming_by_id(transfer);
    // Must come before the uses of front() below, which needs at least one element.
    if (found.empty()) {
        reply_error(reply, id, TaError::user_friendly("not found"));
        co_return;
    }
    // A named object rather than a temporary, so it spans the awaited file removal and is
    // destroyed only after the answer is queued.
    cli::IncomingRecordRemoval removal(*storage, transfer, found.front().second);
    auto removed = co_await cli::remove_partial_file(*storage, transfer, found.front().second);
    if (removed) {
        reply_ok(reply, id, [](Message& m) { m.mutable_remove_incoming_file_rep(); });
    } else {
        reply_error(reply, id, removed.error());
    }
}

asio::awaitable<void> resume_outgoing_file_req(std::shared_ptr<Storage> storage, ReplySender& reply,
                                               std::uint64_t id, RecordId transfer,
                                               std::uint16_t port,
                                               std::chrono::milliseconds connect_limit) {
    // The result carries both the route, which early_answer turns into a reply or nothing, and the
    // record whose peer and uri are used further down.
    auto start = cli::begin_resume_outgoing(*storage, transfer);
    auto early = early_answer(start, [](Message& m) { m.mutable_resume_outgoing_file_rep(); });
    if (early) {
        send_reply(reply, id, std::move(*early));
        co_return;
    }
    // Held until after the answer.
    auto claim = co_await cli::IndeterminateClaim::outgoing_once_stopped(storage, transfer);
    // A missing claim has two meanings, and this one has to be tested first: an overtaken resume
    // is answered as a success, and what remains is the "already resumed" error below.
    if (!claim && cli::outgoing_resume_overtaken(*storage, transfer)) {
        // The user paused it since: that pause stands, without an error.
        reply_ok(reply, id, [](Message& m) { m.mutable_resume_outgoing_file_rep(); });
        co_return;
    }
    if (!claim) {
        reply_error(reply, id, TaError::user_friendly("already resumed"));
        co_return;
    }
    const DeviceId peer = start.record.peer;
    const auto address = peer_address(*storage, peer);
    // Returning here also destroys the claim, so the record does not stay claimed by a resume that
    // never reached a peer.
    if (!address) {
        reply_error(reply, id, cli::not_connected());
        co_return;
    }
    // Named first: g++ 12 moves a temporary written inside a co_await expression as raw bytes,
    // and the string of the copy then points into the old place.
    Peer target{peer, std::string(), *address};
    // Awaited in place rather than spawned, so the claim is held for as long as the call runs and
    // the reply can carry its outcome.
    auto sent =
        co_await api::send_file_to_peer(storage, cli2_chunk_size, std::move(start.record.uri),
                                        std::move(target), port, connect_limit);
    if (sent) {
        reply_ok(reply, id, [](Message& m) { m.mutable_resume_outgoing_file_rep(); });
    } else {
        reply_error(reply, id, sent.error());
    }
}

asio::awaitable<void> resume_incoming_file_req(std::shared_ptr<Storage> storage, ReplySender& reply,
                                               std::uint64_t id, RecordId transfer,
                                               std::uint16_t port,
                                               std::chrono::milliseconds connect_limit) {
    auto start = cli::begin_resume_incoming(*storage, transfer);
    auto early = early_answer(start, [](Message& m) { m.mutable_resume_incoming_file_rep(); });
    if (early) {
        send_reply(reply, id, std::move(*early));
        co_return;
    }
    // Nothing is awaited here, unlike on the outgoing side: a record that cannot be claimed at
    // once is refused.
    auto claim = cli::IndeterminateClaim::incoming(storage, transfer);
    if (!claim) {
        reply_error(reply, id, TaError::user_friendly("already paused"));
        co_return;
    }
    const auto address = peer_address(*storage, start.record.peer);
    if (!address) {
        reply_error(reply, id, cli::not_connected());
        co_return;
    }
    // A peer that serves this request through resume_send_through_executor answers only when its
    // transfer has ended, so this wait, and the claim with it, can last as long as the file takes.
    cli::PeerResumeAnswer answer = co_await cli::ask_peer_to_resume(
        *address, start.record.name, cli2_log_target, port, connect_limit);
    // The order matters: a connect error is reported by itself, without a look at the status, and
    // only then does the status tell a refusal from a success.
    if (answer.connect_error) {
        // The client's own description of the failure, as it came.
        reply_error(reply, id, std::move(*answer.connect_error));
    } else if (!answer.status.ok()) {
        TAVIRIN_LOG(error, cli2_log_target, "[resume-incoming-file] failed, {}",
                    api::status_text(answer.status));
        // Called before the answer is queued, so whatever it records from the status is in place
        // when the client reads the error.
        cli::keep_removal_by_sender(*storage, transfer, start.record, answer.status);
        Message message;
        *message.mutable_error() = proto_error_from_status(answer.status);
        send_reply(reply, id, std::move(message));
    } else {
        TAVIRIN_LOG(trace, cli2_log_target, "[resume-incoming-file] succeeded");
        reply_ok(reply, id, [](Message& m) { m.mutable_resume_incoming_file_rep(); });
    }
}

}  // namespace tavirin::service::cli2
