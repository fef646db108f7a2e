#pragma once
// ApiService: what every call of the peer service shares for one run of its server.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/open_receives.hpp"
#include "core/records.hpp"
#include "core/result.hpp"
#include "core/storage.hpp"
#include "core/uri.hpp"

namespace tavirin::service::api {

// The send-file path of the message-driven control executor: sends the file at `uri` to the
// device `peer` and completes when that transfer has ended. The executor owns it; the send
// itself must run as a task of its own, so that it goes on when the waiting call is cancelled.
using ResumeSend = std::function<asio::awaitable<Result<void>>(DeviceId peer, Uri uri)>;

struct ApiService {
    std::shared_ptr<Storage> storage;
    // How many bytes before the resume position the receiver shows the sender.
    std::uint64_t piece_size = 100;
    // A call whose client sends nothing of its request for this long has gone, whether it waits
    // for a unary request's message or end, a file stream's first message or its next chunk:
    // the call ends, and a receive frees its transfer.
    std::chrono::steady_clock::duration chunk_wait_limit = std::chrono::seconds(30);
    ResumeSend resume_send;
    // The bound of the receives open at once, shared with the other peer protocol's; none
    // bounds nothing.
    std::shared_ptr<OpenReceives> open_receives;
};

}  // namespace tavirin::service::api
