#pragma once
// Task messages: the SendTaskMsg cases that the two tasks of one transfer exchange over the
// devices' control connection, tied together by the task id.

#include <optional>
#include <string>

#include "api2.pb.h"
#include "core/ta_error.hpp"
#include "transfer/transfer_id.hpp"

namespace tavirin::transfer {

using TaskMsg = ::api2::SendTaskMsg;
using TaskCase = ::api2::SendTaskMsg::InnerCase;

// A Msg with a fresh message id carrying `msg` under the task id.
::api2::Msg task_envelope(TransferId task_id, TaskMsg msg);

TaskMsg file_size_msg(std::uint64_t size);
TaskMsg file_pos_msg(std::uint64_t pos);
TaskMsg hash_msg(std::uint64_t hash);
TaskMsg use_transport_msg(TransferId transport_id);
TaskMsg open_transport_msg(TransferId transport_id);
TaskMsg send_ok_msg();
TaskMsg recv_ok_msg();
TaskMsg cancel_msg();
TaskMsg send_fail_msg(const TaError& error);
TaskMsg recv_fail_msg(const TaError& error);
// A task message without a case: the sender is still reading the bytes the receiver already
// has, before its first byte. A receiver that does not know it drops it unread.
TaskMsg reading_note_msg();

// Whether `msg` is a task message of `task_id` that carries a case.
bool is_task_msg_of(const ::api2::Msg& msg, TransferId task_id);
// Whether `msg` is a reading note (reading_note_msg) of `task_id`.
bool is_reading_note_of(const ::api2::Msg& msg, TransferId task_id);

// What a wait read, as protocol errors show it: None when the channel ended, else Some with
// the case name and its value, e.g. Some(FilePos(0)), Some(SendOk).
std::string debug_read(const std::optional<TaskMsg>& read);

}  // namespace tavirin::transfer
