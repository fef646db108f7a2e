/*
 * Queues an answer under its command's id without waiting; a failed push is ignored.
 */
#include "service/cli2/context.hpp"

namespace tavirin::service::cli2 {

void send_reply(ReplySender& reply, std::uint64_t id, ::cli2::Cli2Message message) {
    (void)reply.try_push(Cli2Task{std::move(message), id});
}

}  // namespace tavirin::service::cli2
