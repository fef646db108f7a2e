#pragma once
// One api2 request of a background task to a connected device: a fresh id, the reply stream
// opened before the request goes out, and a wait that ends on the answer, on the close of the
// connection the request went over, or api2::request_timeout after the device has taken the
// whole request (before then, after that long without a byte moving). Each of the last two, and
// a request that no connection took, is UserFriendly "connection lost"; one silent device
// must not stall the work for every other device.
//
// A connection may close while its device stays connected over another: when two devices'
// dials cross, each keeps one connection and closes the other, and the request may have gone
// over the one closed. It is then asked again, under the same id, over the connection that the
// device's entry holds now, and an answer to either asking is taken. Asking twice is harmless:
// a device answers a request that it already took as it did the first time.

#include <asio/awaitable.hpp>
#include <chrono>

#include "api2/msg.hpp"
#include "api2/reply.hpp"
#include "core/records.hpp"
#include "core/result.hpp"

namespace tavirin::process {

// The failure of a request that got no answer: no connection took it, its connection closed,
// or the device stayed silent. The device may never have seen the request.
TaError request_lost();

// The answer (one of `kinds`), or the failure; an Error answer is its TaError (a kindless one
// Other with an empty text).
asio::awaitable<Result<api2::Msg>> request_device(
    const KnownDevice& device, api2::Msg request, api2::AnswerKinds kinds,
    std::chrono::steady_clock::duration limit = api2::request_timeout);

}  // namespace tavirin::process
