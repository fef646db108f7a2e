#pragma once
// handle_task: the message-driven executor. Carries out one command and completes when its own
// part is done; every outcome is an answer on the context's reply queue, a log line, or both.
// Sending a file or a text, and the subscription streams, go on as tasks of their own that
// answer on the same queue with the same id.
//
// The executor acts on 25 commands. Anything else (an answer or stream message sent as a
// command, a task without a message, a SendFileReq without device_id or uri, a SendTextReq
// without device_id) is logged as "unexpected task: {}" and answered with nothing.

#include <asio/awaitable.hpp>

#include "service/cli2/cli2_task.hpp"
#include "service/cli2/context.hpp"

namespace tavirin::service::cli2 {

// The context is borrowed: it must outlive the execution.
asio::awaitable<void> handle_task(Cli2Task task, Cli2Context& context);

}  // namespace tavirin::service::cli2
