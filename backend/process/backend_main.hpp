#pragma once
// backend_main: the back end's own work beside the control server. It waits until the back
// end runs, claims the data folder (a second instance stops there), loads "user-data.json" (or
// resets it), applies it to Storage, starts the sixteen long-running tasks, and then runs the
// peer side in rounds, one per selected network, until the back end stops: then the resumers
// and the text delivery end before the peer server drains, it says goodbye to the peers,
// closes the api2 connections, cancels its other tasks, waits for the final save of the user
// data (at most final_save_limit) and returns, letting go of the data folder.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/storage.hpp"

namespace tavirin::process {

// The last changes before exit must reach the disk; a disk that hangs must not hold the exit.
inline constexpr std::chrono::seconds final_save_limit{5};

// Asks the whole back end to stop (the control server with it), for a start-up that cannot
// go on.
using StopRequest = std::function<void()>;

asio::awaitable<void> backend_main(std::shared_ptr<Storage> storage, StopRequest stop,
                                   std::uint16_t port = peer_port);

}  // namespace tavirin::process
