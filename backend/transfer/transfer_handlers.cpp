/*
 * Runs two request loops, one for a peer's offer to send a file and one for its request to receive
 * one. Each pass takes one message from the inbox, locks the store, checks that the device has a
 * link and converts the sync record; a step that fails ends the pass, and the loop waits for the
 * next request. What is left goes to a RecvTask or to a merge in the store. Replies go out through
 * a broadcast without waiting. A lagged inbox is logged and reading goes on; a closed one ends the
 * handler.
 */
#include "transfer/transfer_handlers.hpp"

#include <string>

#include "async/task.hpp"
#include "core/os_services.hpp"
#include "core/partial_file.hpp"
#include "core/proto_debug.hpp"
#include "core/ta_error.hpp"
#include "core/vocabulary_conv.hpp"
#include "net/log.hpp"
#include "transfer/recv_task.hpp"
#include "transfer/task_message.hpp"

namespace tavirin::transfer {

namespace {
using ::api2::Msg;

auto api2_log() {
    return net::logger("tavirin::api2");
}

// Logs the exit line when the handler ends or is cancelled; armed at its first step, so a
// handler cancelled before it ever ran logs nothing.
class ExitLine {
public:
    explicit ExitLine(std::string line) : line_(std::move(line)) {}
    ~ExitLine() { api2_log()->trace("{}", line_); }
    ExitLine(const ExitLine&) = delete;
    ExitLine& operator=(const ExitLine&) = delete;

private:
    std::string line_;
};

std::string receive_error(const async::Received<Msg>& received) {
    // Meant for a failed receive: whatever is not a lag is shown as Closed.
    return received.lagged() ? "Lagged(" + std::to_string(received.missed()) + ")" : "Closed";
}

Msg error_reply(std::uint64_t id, const TaError& error) {
    Msg msg;
    msg.set_id(id);
    *msg.mutable_error() = error_to_proto(error);
    return msg;
}

// `place` lives in the coroutine frame: the receive holds it until the task has ended.
asio::awaitable<void> run_counted(std::unique_ptr<RecvTask> task,
                                  [[maybe_unused]] OpenReceives::Place place) {
    co_await RecvTask::run(std::move(task));
}

// Sends without waiting; logs `failure` with the refused message when no connection takes it.
void reply(async::Broadcast<Msg>& outgoing, Msg msg, const std::string& failure) {
    // The text is taken before the send moves the message away, so it is built even when the send
    // succeeds.
    std::string shown = "SendError(" + debug_form(msg) + ")";
    if (outgoing.send(std::move(msg)) == 0) api2_log()->error("{}{}", failure, shown);
}
}  // namespace

asio::awaitable<void> handle_start_send_task(DeviceId device_id, std::weak_ptr<Storage> storage,
                                             MsgInbox incoming, async::Broadcast<Msg> outgoing,
                                             DeviceLookup lookup, ReceiveLimits limits,
                                             std::shared_ptr<OpenReceives> open) {
    const std::string tag = "[handle_start_send_task][" + device_id_text(device_id) + "] ";
    ExitLine exit_line(tag + "terminating");
    // Made once before the loop, so the bound counts across all offers this handler takes.
    if (!open) open = std::make_shared<OpenReceives>(limits.max_open);
    for (;;) {
        auto received = co_await incoming.recv();
        if (!received) {
            api2_log()->error("{}new error message, {}", tag, receive_error(received));
            if (received.closed()) co_return;
            // Missed requests are gone and get no answer, but the inbox can still deliver later
            // ones.
            continue;
        }
        const Msg& msg = *received;
        const auto& req = msg.send_task_req();
        // Protobuf returns a default message for an absent field, so without this check a missing
        // task id would be used as 0.
        if (!req.has_task_id() || !req.has_sync_record()) continue;
        api2_log()->trace("{}message", tag);

        // Locked anew for each request and released at the end of the pass, so an idle handler
        // does not keep the store alive.
        auto store = storage.lock();
        if (!store) {
            reply(outgoing,
                  error_reply(msg.id(),
                              TaError::other("no storage instance, probably shutting down")),
                  tag + "failed to send message, ");
            continue;
        }
        auto link = lookup(*store, device_id);
        if (!link) {
            reply(outgoing, error_reply(msg.id(), TaError::user_friendly("not connected")),
                  tag + "failed send message, ");
            continue;
        }
        auto sync_record = sync_record_from_proto(req.sync_record());
        if (!sync_record) continue;
        // Only the last component of the peer's name, and only a plain one, ever reaches the
        // file system.
        std::string name = last_path_component(req.file_name());
        // This `received` is the check's result and hides the message of the same name; msg still
        // refers to the outer one.
        if (auto received = check_received_file_name(name); !received) {
            reply(outgoing, error_reply(msg.id(), received.error()), tag + "failed send message, ");
            continue;
        }
        auto os = store->os_services();
        auto into_home = co_await check_dot_name_in_home(*os, name);
        if (!into_home) {
            reply(outgoing, error_reply(msg.id(), into_home.error()),
                  tag + "failed send message, ");
            continue;
        }
        const TransferId task_id = id_from_proto(req.task_id());
        const auto peer = link->connection();
        // A link without a current connection is admitted under the default address.
        auto place = open->admit(peer ? peer->peer_ip : asio::ip::address());
        // The refusal takes two messages: an empty reply under the request's id first, then a
        // RecvFail that carries the task id.
        if (!place) {
            api2_log()->error("{}too many open receives, {} refused", tag, name);
            Msg answer;
            answer.set_id(msg.id());
            answer.mutable_send_task_rep();
            reply(outgoing, std::move(answer), tag + "failed to reply ");
            const auto refusal = TaError::user_friendly(std::string(too_many_receives_text));
            reply(outgoing, task_envelope(task_id, recv_fail_msg(refusal)),
                  tag + "failed to refuse ");
            continue;
        }
        // The place is taken first, so a refused offer never gets here. link and name are moved
        // from and must not be used below.
        auto created =
            RecvTask::create(std::move(link), task_id, std::move(name), *sync_record, store,
                             async::Handle::current(), limits.file_size_wait, limits.byte_wait);
        Msg answer;
        answer.set_id(msg.id());
        auto* rep = answer.mutable_send_task_rep();
        // A newer record came back instead of a task: the peer gets it, nothing is spawned, and
        // the place goes away with this pass.
        if (auto* newer = std::get_if<SyncRecord>(&created)) {
            *rep->mutable_newer_sync_record() = sync_record_to_proto(*newer);
            reply(outgoing, std::move(answer), tag + "failed send message, ");
            continue;
        }
        auto& task = std::get<1>(created);
        // Must come before the spawn, which moves both the task and the place away.
        task->give_up_on(place->give_up());
        async::spawn(run_counted(std::move(task), std::move(*place))).detach();
        // The rep is empty here: no newer record means the transfer may go on.
        reply(outgoing, std::move(answer), tag + "failed to reply ");
    }
}

asio::awaitable<void> handle_recv_task(DeviceId device_id, std::weak_ptr<Storage> storage,
                                       MsgInbox incoming, async::Broadcast<Msg> outgoing,
                                       DeviceLookup lookup) {
    const std::string tag = "[handle_recv_task][" + device_id_text(device_id) + "] ";
    ExitLine exit_line(tag + "terminating ");
    for (;;) {
        auto received = co_await incoming.recv();
        if (!received) {
            api2_log()->error("{}message, {}", tag, receive_error(received));
            if (received.closed()) co_return;
            continue;
        }
        const Msg& msg = *received;
        const auto& req = msg.recv_task_req();
        if (!req.has_sync_record()) continue;
        api2_log()->trace("{}message", tag);

        auto store = storage.lock();
        if (!store) {
            reply(outgoing,
                  error_reply(msg.id(),
                              TaError::other("no storage instance, probably shutting down")),
                  tag + "failed to reply, ");
            continue;
        }
        // The link is only checked for, not used: the merge below works on the store alone.
        if (!lookup(*store, device_id)) {
            reply(outgoing, error_reply(msg.id(), TaError::user_friendly("not connected")),
                  tag + "failed to reply, ");
            continue;
        }
        auto sync_record = sync_record_from_proto(req.sync_record());
        if (!sync_record) {
            api2_log()->error("{}failed to parse sync record, {}", tag,
                              error_debug(sync_record.error()));
            continue;
        }
        auto found = store->outgoing_by_peer_and_name(device_id, req.file_name());
        if (found.empty()) {
            reply(outgoing, error_reply(msg.id(), TaError::user_friendly("not found")),
                  tag + "failed to reply, ");
            continue;
        }
        // When several records share the name, the first one returned is used.
        const RecordId id = found.front().first;
        auto merged = store->merge_outgoing_sync_record(id, *sync_record);
        Msg answer;
        answer.set_id(msg.id());
        auto* rep = answer.mutable_recv_task_rep();
        switch (merged.outcome) {
            case SyncMerge::Outcome::Stored: {
                std::optional<TaError> none;
                // An empty error goes in, so one left by an earlier attempt no longer stands.
                store->swap_outgoing_error(id, none);
                reply(outgoing, std::move(answer), tag + "failed to reply ");
                break;
            }
            case SyncMerge::Outcome::Newer:
                *rep->mutable_newer_sync_record() = sync_record_to_proto(*merged.stored);
                reply(outgoing, std::move(answer), tag + "failed to reply ");
                break;
            // The lookup above found the id, but the merge is a separate call, so the record may
            // be gone by now.
            case SyncMerge::Outcome::Missing:
                reply(outgoing, error_reply(msg.id(), TaError::user_friendly("not found")),
                      tag + "failed to reply, ");
                break;
        }
    }
}

}  // namespace tavirin::transfer
