#pragma once
// backend_main: the back end's own work beside the control server. It waits until the back
// end runs, claims the data folder (a second instance stops there; a folder that cannot be
// locked at all is used without the lock), loads "user-data.json" (or resets it), applies it to
// Storage, reports the start, starts the sixteen long-running tasks, and then runs the
// peer side in rounds, one per selected network, until the back end stops: then the resumers
// and the text delivery end before the peer server drains, it says goodbye to the peers,
// closes the api2 connections, cancels its other tasks, waits for the final save of the user
// data (at most final_save_limit) and returns, letting go of the data folder.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/storage.hpp"
#include "core/ta_error.hpp"
#include "process/user_data_loading.hpp"

namespace tavirin::process {

// The last changes before exit must reach the disk; a disk that hangs must not hold the exit.
inline constexpr std::chrono::seconds final_save_limit{5};

// Told once how the start went: nothing once the user data is applied and the back end runs
// on; else why it cannot start (the data folder is refused: another instance holds it, it is not
// its user's; the user data cannot be loaded), and then the host must stop the whole back end,
// the control server with it.
// Not called at all when the back end stops before it runs.
using StartReport = std::function<void(const std::optional<TaError>& failure)>;

asio::awaitable<void> backend_main(std::shared_ptr<Storage> storage, StartReport report,
                                   std::uint16_t port = peer_port);

}  // namespace tavirin::process
