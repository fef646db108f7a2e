#pragma once
// One api2 request of a background task to a connected device: a fresh id, the reply stream
// opened before the request goes out, and a wait that ends on the answer, on the close of the
// connection the request went over, or api2::request_timeout after the device has taken the
// whole request (before then, after that long without a byte moving). Each of the last two, and
// a request that no connection took, is UserFriendly "connection lost"; one silent device
// must not stall the work for every other device.

#include <asio/awaitable.hpp>
#include <chrono>

#include "api2/msg.hpp"
#include "api2/reply.hpp"
#include "core/records.hpp"
#include "core/result.hpp"

namespace tavirin::process {

// The answer (one of `kinds`), or the failure; an Error answer is its TaError (a kindless one
// Other with an empty text).
asio::awaitable<Result<api2::Msg>> request_device(
    const KnownDevice& device, api2::Msg request, api2::AnswerKinds kinds,
    std::chrono::steady_clock::duration limit = api2::request_timeout);

}  // namespace tavirin::process
