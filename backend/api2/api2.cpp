/*
 * Builds a device's channels and handler tasks on first need, then joins them to each connection
 * that attaches. All paths that need the channels go through one run-once start, so they share the
 * same record. Requests travel from a connection's reader through incoming to the handlers, and
 * the transfer and text handlers can answer through outgoing, which the writer drains. Sending
 * alone never starts the record.
 */
#include "api2/api2.hpp"

#include <utility>

#include "api2/log.hpp"
#include "api2/message_id.hpp"
#include "api2/motors.hpp"

namespace tavirin::api2 {

Api2::Api2(const async::Handle& runtime, std::weak_ptr<Storage> storage, DeviceId id,
           const TransferHandlers& transfer)
    : runtime_(runtime), storage_(std::move(storage)), id_(id), transfer_(transfer) {}

std::shared_ptr<Api2> Api2::create(const async::Handle& runtime, std::weak_ptr<Storage> storage,
                                   DeviceId id, const TransferHandlers& transfer) {
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<Api2>(new Api2(runtime, std::move(storage), id, transfer));
}

Api2::Started& Api2::started() const {
    std::call_once(start_once_, [this] {
        Started& record = started_.emplace();
        auto& tasks = record.handlers;
        // Each handler's inbox takes its own kind of request only; a full one holds the reader
        // back rather than lose a request.
        auto requests = [&record](Msg::InnerCase kind) {
            return record.incoming.subscribe(of_kind(kind), channel_capacity,
                                             async::WhenFull::hold_sender);
        };
        tasks.push_back(
            async::spawn(runtime_, handle_close_pub(id_, requests(Msg::kClosePub))).abort_handle());
        tasks.push_back(
            async::spawn(runtime_, handle_set_name_pub(id_, storage_, requests(Msg::kSetNamePub)))
                .abort_handle());
        const std::pair<const RequestHandler*, Msg::InnerCase> transfer[] = {
            {&transfer_.start_send_task, Msg::kSendTaskReq},
            {&transfer_.recv_task, Msg::kRecvTaskReq}};
        for (const auto& [handler, kind] : transfer) {
            // An unset handler gets no inbox: with no task to empty it, a full one would hold the
            // reader for good.
            if (!*handler) continue;
            tasks.push_back(
                async::spawn(runtime_, (*handler)(id_, storage_, requests(kind), record.outgoing))
                    .abort_handle());
        }
        tasks.push_back(async::spawn(runtime_, handle_send_text_message(
                                                   id_, storage_, requests(Msg::kSendMessageReq),
                                                   record.outgoing))
                            .abort_handle());
        // Set last: a send that reads true with acquire also sees the finished record, without
        // going through the once flag.
        is_started_.store(true, std::memory_order_release);
    });
    return *started_;
}

Api2::~Api2() {
    log().trace("[Api2][{}] dropping", device_id_text(id_));
    // Reads the optional directly, because started() would spawn the tasks of a record that was
    // never used.
    if (started_) {
        for (const auto& task : started_->handlers) task.abort();
    }
}

std::shared_ptr<Api2Connection> Api2::attach(ControlConnection connection, FrameBudget frames) {
    // Must come before the writer is moved into the motors below; a writer without a byte stream
    // gets no keep-alive.
    if (ByteStream* stream = connection.stream.writer.stream()) {
        stream->keep_alive(control_keep_alive);
    }
    // The handlers' inboxes exist before the reader motor runs, so the first request already finds
    // its receiver.
    Started& record = started();
    return spawn_motors(runtime_, connection.peer, std::move(connection.stream.writer),
                        record.outgoing.subscribe(), std::move(connection.stream.reader),
                        record.incoming, std::move(frames));
}

void Api2::send(Msg msg) {
    // Before the start nothing receives outgoing: the message is dropped, as it would be then.
    if (is_started_.load(std::memory_order_acquire)) started_->outgoing.send(std::move(msg));
}

void Api2::publish_name(std::string name) {
    Msg msg;
    msg.set_id(next_message_id());
    msg.set_set_name_pub(std::move(name));
    send(std::move(msg));
}

}  // namespace tavirin::api2
