#pragma once
// The two tasks of a live control connection. The writer writes each message published on the
// device's outgoing channel as one frame; the reader publishes each frame it reads on the
// incoming channel. The writer is the connection's only writer and the reader its only reader.
//
// The reader puts each message in the inboxes that asked for it, and reads nothing more while
// a handler's inbox that it is for is full. A large message (one that did not come whole with
// its length) keeps its bytes in the frame budget until no inbox holds it any more, and the
// reader reads nothing more until then.
//
// The writer ends on a write failure (the only error the motors log; a message too long for
// a frame is logged the same way and skipped, nothing of it written), when its subscription
// lags or closes, and on any change or loss of the stop signal; releasing its write side then
// ends our sending direction. The reader ends when a read fails (end of stream, a bad or
// over-long frame, a frame that stalled or was given up for the budget of unfinished frames,
// a socket error; traced with its reason, which tells a cut from a goodbye), when a large message
// is not taken within the frame silence limit or gives up its bytes for the budget, and on the stop
// signal; on its way out it aborts the writer and sets the closed signal to yes.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <memory>

#include "api2/connection.hpp"
#include "api2/frame_budget.hpp"
#include "api2/msg.hpp"
#include "api2/write_progress.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "async/watch.hpp"
#include "core/stream.hpp"

namespace tavirin::api2 {

// Tells `progress` the bytes it writes and the frames it finished.
asio::awaitable<void> writer_motor(asio::ip::address peer, StreamWriter writer,
                                   MsgReceiver outgoing, async::Watch<bool>::Receiver stop,
                                   std::shared_ptr<WriteProgress> progress);

// Reads frames within `frames`, the budget that unfinished frames of all connections share.
asio::awaitable<void> reader_motor(asio::ip::address peer, StreamReader reader, MsgInboxes incoming,
                                   async::Watch<bool> closed, async::Watch<bool>::Receiver stop,
                                   async::AbortHandle writer, FrameBudget frames);

// Starts the writer, then the reader, and gives the connection's handle. `outgoing` is already
// subscribed, so every message published from the call on reaches the writer.
std::shared_ptr<Api2Connection> spawn_motors(const async::Handle& runtime, asio::ip::address peer,
                                             StreamWriter writer, MsgReceiver outgoing,
                                             StreamReader reader, MsgInboxes incoming,
                                             FrameBudget frames);

}  // namespace tavirin::api2
