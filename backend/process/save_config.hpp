#pragma once
// Continuous saving: after any change of the ten persisted values of Storage, one snapshot is
// saved, at most one save per `min_gap` (3 s in the back end). The first change after start is
// saved at once. When the task is cancelled after its first step it starts one final save of
// the latest values and logs "terminating save_config_continuously".

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace tavirin {
class Storage;
}

namespace tavirin::process {

inline constexpr std::chrono::seconds save_min_gap{3};

// save_config_continuously with another gap between saves, for a short clock in tests.
asio::awaitable<void> save_config_paced(std::shared_ptr<Storage> storage,
                                        std::chrono::steady_clock::duration min_gap);

}  // namespace tavirin::process
