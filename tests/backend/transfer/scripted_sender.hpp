#pragma once
// A sender that a test scripts message by message: one task of device a's api2 link to device
// b, offered, then fed task messages while the test reads b's answers to that task.

#include <xxhash.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "api2/message_id.hpp"
#include "core/peer_port.hpp"
#include "core/vocabulary_conv.hpp"
#include "transfer/peer_link.hpp"
#include "transfer/task_message.hpp"
#include "transfer/transfer_id.hpp"
#include "transfer/transport.hpp"

namespace tavirin::transfer::testing {

class ScriptedSender {
public:
    // Listens before anything is sent, so that no answer of the task is missed.
    explicit ScriptedSender(std::shared_ptr<PeerLink> link)
        : link_(std::move(link)),
          replies_(link_->subscribe([](const ::api2::Msg&) { return true; })) {}

    TransferId task_id() const { return task_id_; }

    // Offers `name` with a Resume of now; true once the receiver accepted the task (its
    // receiving task listens from then on).
    asio::awaitable<bool> offer(const std::string& name) {
        ::api2::Msg request;
        request.set_id(api2::next_message_id());
        auto* req = request.mutable_send_task_req();
        *req->mutable_task_id() = id_to_proto(task_id_);
        req->set_file_name(name);
        *req->mutable_sync_record() = sync_record_to_proto(sync_record_now(SyncAction::Resume));
        link_->publish(request);
        for (;;) {
            auto reply = co_await replies_.recv();
            if (!reply) co_return false;
            // The receiver's task may answer before its offer is answered (a refusal at once).
            if (is_task_msg_of(*reply, task_id_)) early_.push_back(reply->send_task_msg());
            if (reply->id() != request.id()) continue;
            co_return reply->has_send_task_rep() && !reply->send_task_rep().has_newer_sync_record();
        }
    }

    void send(TaskMsg msg) { link_->publish(task_envelope(task_id_, std::move(msg))); }

    // The receiver's next message of the task; none once the link has ended.
    asio::awaitable<std::optional<TaskMsg>> next() {
        if (!early_.empty()) {
            TaskMsg first = std::move(early_.front());
            early_.pop_front();
            co_return first;
        }
        for (;;) {
            auto msg = co_await replies_.recv();
            if (!msg) co_return std::nullopt;
            if (is_task_msg_of(*msg, task_id_)) co_return msg->send_task_msg();
        }
    }

    // After a FilePos: a transport dialled to `receiver` as device `own_id` and announced to
    // it; none when it could not be opened.
    asio::awaitable<std::optional<Stream>> open_transport(const asio::ip::address_v4& receiver,
                                                          DeviceId own_id) {
        auto dialled = co_await dial(receiver, peer_port, nullptr);
        if (!dialled) co_return std::nullopt;
        const TransferId transport_id = new_transfer_id();
        auto greeted = co_await greet_transport(*dialled, own_id, transport_id);
        if (!greeted) co_return std::nullopt;
        send(use_transport_msg(transport_id));
        co_return std::move(*dialled);
    }

    // After a FilePos: `bytes` over a transport (open_transport), which is closed after them.
    // False when no transport could be opened or the bytes not written.
    asio::awaitable<bool> send_bytes(const asio::ip::address_v4& receiver, DeviceId own_id,
                                     const std::string& bytes) {
        auto opened = co_await open_transport(receiver, own_id);
        if (!opened) co_return false;
        Stream transport = std::move(*opened);
        auto written = co_await transport.writer.write_all(asio::buffer(bytes));
        co_return !written;
    }

    // After a FilePos of 0: the whole of `bytes` (send_bytes), then their hash.
    asio::awaitable<bool> send_all(const asio::ip::address_v4& receiver, DeviceId own_id,
                                   const std::string& bytes) {
        if (!co_await send_bytes(receiver, own_id, bytes)) co_return false;
        send(hash_msg(XXH3_64bits(bytes.data(), bytes.size())));
        co_return true;
    }

private:
    std::shared_ptr<PeerLink> link_;
    MsgInbox replies_;
    TransferId task_id_ = new_transfer_id();
    std::deque<TaskMsg> early_;  // the task's messages that came before the offer's answer
};

}  // namespace tavirin::transfer::testing
