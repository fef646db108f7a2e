#pragma once
// The peer service's ResumeOutgoingFile through the executor: a peer asks this device to send
// a file again, and gets it by the executor's send-file path.

#include <cstdint>
#include <memory>

#include "core/peer_port.hpp"
#include "core/storage.hpp"
#include "service/api/api_service.hpp"

namespace tavirin::service::cli2 {

// Runs one SendFileReq (task id 0) on a fresh context whose reply queue holds one answer, and
// completes with that answer: when the whole transfer has ended. The send is a task of its
// own, so it goes on when the waiting call is cancelled. `port`: where peers listen.
api::ResumeSend resume_send_through_executor(std::shared_ptr<Storage> storage,
                                             std::uint16_t port = peer_port);

}  // namespace tavirin::service::cli2
