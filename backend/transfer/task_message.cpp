/*
 * Builds the messages two transfer tasks exchange and sorts incoming ones by task. Each builder
 * sets one case of the oneof, except the reading note, which sets none; task_envelope then adds
 * the task id and a message id to make the result ready to send. The two predicates divide a
 * task's messages by whether a case is set, so no message satisfies both.
 */
#include "transfer/task_message.hpp"

#include "api2/message_id.hpp"
#include "core/proto_debug.hpp"

namespace tavirin::transfer {

::api2::Msg task_envelope(TransferId task_id, TaskMsg msg) {
    ::api2::Msg out;
    out.set_id(api2::next_message_id());
    *msg.mutable_task_id() = id_to_proto(task_id);
    *out.mutable_send_task_msg() = std::move(msg);
    return out;
}

TaskMsg file_size_msg(std::uint64_t size) {
    TaskMsg m;
    // Assigning a oneof field selects its case even for 0, so the size of an empty file is not
    // mistaken for a reading note.
    m.set_file_size(size);
    return m;
}

TaskMsg file_pos_msg(std::uint64_t pos) {
    TaskMsg m;
    m.set_file_pos(pos);
    return m;
}

TaskMsg hash_msg(std::uint64_t hash) {
    TaskMsg m;
    m.set_hash(hash);
    return m;
}

TaskMsg use_transport_msg(TransferId transport_id) {
    TaskMsg m;
    *m.mutable_use_transport_id() = id_to_proto(transport_id);
    return m;
}

TaskMsg open_transport_msg(TransferId transport_id) {
    TaskMsg m;
    *m.mutable_open_transport() = id_to_proto(transport_id);
    return m;
}

TaskMsg send_ok_msg() {
    TaskMsg m;
    // The case has no value to fill in; calling the mutable accessor is what selects it.
    m.mutable_send_ok();
    return m;
}

TaskMsg recv_ok_msg() {
    TaskMsg m;
    m.mutable_recv_ok();
    return m;
}

TaskMsg cancel_msg() {
    TaskMsg m;
    m.mutable_cancel();
    return m;
}

TaskMsg send_fail_msg(const TaError& error) {
    TaskMsg m;
    *m.mutable_send_fail() = error_to_proto(error);
    return m;
}

TaskMsg recv_fail_msg(const TaError& error) {
    TaskMsg m;
    *m.mutable_recv_fail() = error_to_proto(error);
    return m;
}

TaskMsg reading_note_msg() {
    return TaskMsg();
}

bool is_reading_note_of(const ::api2::Msg& msg, TransferId task_id) {
    if (!msg.has_send_task_msg()) return false;
    const TaskMsg& task_msg = msg.send_task_msg();
    // Without has_task_id an absent id would read as 0 and match a task with id 0.
    return task_msg.has_task_id() && id_from_proto(task_msg.task_id()) == task_id &&
           task_msg.inner_case() == TaskMsg::INNER_NOT_SET;
}

bool is_task_msg_of(const ::api2::Msg& msg, TransferId task_id) {
    if (!msg.has_send_task_msg()) return false;
    const TaskMsg& task_msg = msg.send_task_msg();
    return task_msg.has_task_id() && id_from_proto(task_msg.task_id()) == task_id &&
           task_msg.inner_case() != TaskMsg::INNER_NOT_SET;
}

std::string debug_read(const std::optional<TaskMsg>& read) {
    if (!read) return "None";
    switch (read->inner_case()) {
        // Cases without a value show their name alone.
        case TaskMsg::kSendOk:
            return "Some(SendOk)";
        case TaskMsg::kRecvOk:
            return "Some(RecvOk)";
        case TaskMsg::kCancel:
            return "Some(Cancel)";
        default:
            return debug_oneof(*read, "inner");
    }
}

}  // namespace tavirin::transfer
