#pragma once
// Cli2Context: what the executor works on. The caller builds it, holds the receiving side of
// the reply queue, and lends the context to every execution.

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "async/mutex.hpp"
#include "async/queue.hpp"
#include "async/task.hpp"
#include "core/peer_port.hpp"
#include "core/storage.hpp"
#include "service/api/client_channel.hpp"
#include "service/cli2/cli2_task.hpp"

namespace tavirin::service::cli2 {

using ReplySender = async::QueueSender<Cli2Task>;

// The running subscription streams by the task id of their Start. A handle only aborts: a
// dropped handle leaves its stream running.
using StreamRegistry = async::Mutex<std::unordered_map<std::uint64_t, async::AbortHandle>>;

struct Cli2Context {
    ReplySender reply;
    std::shared_ptr<Storage> storage;
    std::shared_ptr<StreamRegistry> streams = std::make_shared<StreamRegistry>();
    // Where peers of the gRPC peer service listen, and how long one may take to accept a
    // connection.
    std::uint16_t peer_port = tavirin::peer_port;
    std::chrono::milliseconds peer_connect_limit = api::connect_timeout;
};

// Offers the answer without waiting: a full or closed queue drops it, and nothing else happens.
void send_reply(ReplySender& reply, std::uint64_t id, ::cli2::Cli2Message message);

}  // namespace tavirin::service::cli2
