#pragma once
// TransportList: the connections that peers opened for single file transfers (greeted with
// OpenDataReq), each waiting under (device id, transport id) until the transfer task that
// expects it takes it. Equal pairs of ids may wait side by side; they are taken first in,
// first out.
//
// Nothing else ever claims a waiting connection, so a peer could pile them up: the list keeps
// at most `max_waiting` (filing one more closes the oldest), and closes each one that waited
// `max_wait` unclaimed. A peer whose transfer ended before this side's task took its
// connection leaves, and nobody will take that connection: one whose peer has ended it, with
// nothing left to read, is closed once it waited `ended_wait`, looked at every `peer_check`
// while any wait. One that still holds bytes nobody read is the whole of a small file whose
// sender wrote it and ended its side before the message naming the connection reached this
// side, perhaps behind a long text on the control connection: it waits for its task as long as
// any other. Its bytes are never read here.

#include <absl/numeric/int128.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "core/records.hpp"
#include "core/stream.hpp"

namespace tavirin {

// Names one transfer's transport connection; random, chosen by the side that asks for it.
using TransportId = absl::uint128;

class TransportList {
public:
    struct Limits {
        std::size_t max_waiting = 64;
        std::chrono::steady_clock::duration max_wait = std::chrono::seconds(60);
        std::chrono::steady_clock::duration ended_wait = std::chrono::seconds(2);
        std::chrono::steady_clock::duration peer_check = std::chrono::seconds(1);
    };

    TransportList() : TransportList(Limits{}) {}
    explicit TransportList(Limits limits);
    TransportList(const TransportList&) = delete;
    TransportList& operator=(const TransportList&) = delete;

    // Files the connection and wakes every waiting take(). On a runtime thread it also starts
    // the timer that closes the connection once it waited too long, and the look at the peers
    // unless it runs already.
    asio::awaitable<void> put(DeviceId device, TransportId transport, Stream stream);
    // The first filed connection with both ids; waits for one when there is none. No time-out:
    // the caller races it against its own end conditions, and an abandoned wait leaves nothing
    // behind.
    asio::awaitable<Stream> take(DeviceId device, TransportId transport);
    // How many wait now.
    asio::awaitable<std::size_t> size();

private:
    struct State;
    static asio::awaitable<void> expire_later(std::weak_ptr<State> state);
    static asio::awaitable<void> watch_peers(std::weak_ptr<State> state);

    std::shared_ptr<State> state_;
};

}  // namespace tavirin
