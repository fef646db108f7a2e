#pragma once
// The back end inside the desktop process: the exported functions' record, the back-end
// thread and desktop_main.

#include <asio/awaitable.hpp>
#include <memory>
#include <string_view>
#include <variant>

#include "async/broadcast.hpp"
#include "desktop/start_outcome.hpp"

namespace tavirin::desktop {

// Why the start failed when the back end ended before its start was told (it was stopped at
// once).
inline constexpr std::string_view stopped_before_start_text =
    "the back end stopped before it started";

using ShutdownSender = async::Broadcast<std::monostate>;
using ShutdownReceiver = async::Broadcast<std::monostate>::Receiver;

// Logger, platform object, Storage (whose stop signal is the first outcome of one receive on
// `subscription`), then the control server and backend_main side by side until both ended.
// backend_main waits until the control service listens. A control service that cannot listen
// decides `outcome` (a failure that names the port), else backend_main's report does; a failed
// start stops the whole back end.
asio::awaitable<void> desktop_main(ShutdownSender& shutdown, ShutdownReceiver subscription,
                                   StartOutcome& outcome);

// The body of the back-end thread: builds the runtime, runs desktop_main to its end, then
// drops the runtime. The subscription is taken before the thread starts, so a stop sent at
// once is never missed. `outcome` is decided by the time the thread ends, however it ends:
// a back end that ended before backend_main told its start failed with
// stopped_before_start_text.
void backend_thread_main(ShutdownSender shutdown, ShutdownReceiver subscription,
                         std::shared_ptr<StartOutcome> outcome);

}  // namespace tavirin::desktop
