#pragma once
// Continuous saving: after any change of the ten persisted values of Storage, one snapshot is
// saved, paced by what the saves write (SavePacing). The first change after start is saved at
// once. When the task is cancelled after its first step it starts one final save of the latest
// values and logs "terminating save_config_continuously".

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

namespace tavirin {
class Storage;
}

namespace tavirin::process {

// The pause between the end of one save and the start of the next: each save writes the whole
// file, so the pause grows with what the last one wrote, at `bytes_per_second`, between
// `min_gap` and `max_gap`. Hosts that keep the texts full then cost the disk a bounded rate,
// about 2 MiB/s up to files of 20 MiB and the file's size every 10 s above, and a change the
// user made is in the file within `max_gap` and the time of two saves.
struct SavePacing {
    std::chrono::steady_clock::duration min_gap = std::chrono::seconds(3);
    std::chrono::steady_clock::duration max_gap = std::chrono::seconds(10);
    std::size_t bytes_per_second = std::size_t{2} << 20;

    std::chrono::steady_clock::duration gap_after(std::size_t written) const;
};

// save_config_continuously with other pacing, for a short clock in tests.
asio::awaitable<void> save_config_paced(std::shared_ptr<Storage> storage, SavePacing pacing);

}  // namespace tavirin::process
