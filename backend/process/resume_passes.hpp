#pragma once
// The pass loop of the outgoing resumer, whose passes only start sends and wait for no answer.

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "async/select.hpp"
#include "async/watch.hpp"
#include "core/records.hpp"
#include "process/transfer_resumers.hpp"

namespace tavirin::process {

// Runs `pass(candidates, devices)` whenever it has something to do (a candidate of a connected
// device): at once after a change of either list, and again `period` after a pass when nothing
// changes. Passes start at least `period` apart; a pass that would come sooner waits, then
// takes the lists as they are by then. Nothing to do is seen without a pass and without a
// timer, and does not count as a pass: a transfer added while idle is taken up at once, not at
// the next tick. The values read are marked seen when read, so a change published during a
// pass ends the next wait at once.
template <class List, class Select, class Pass>
asio::awaitable<void> resume_passes(typename async::Watch<List>::Receiver transfers,
                                    async::Watch<std::vector<KnownDevice>>::Receiver devices,
                                    std::chrono::steady_clock::duration period, Select select,
                                    Pass pass) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> last_pass;
    for (;;) {
        List candidates;
        {
            auto ref = transfers.borrow_and_update();
            candidates = select(*ref);
        }
        std::vector<KnownDevice> connected;
        {
            auto ref = devices.borrow_and_update();
            connected = connected_devices(*ref);
        }
        bool busy = false;
        for (const auto& [id, record] : candidates)
            if (device_for(connected, record.peer) != nullptr) busy = true;
        if (!busy) {
            auto woken = co_await async::select(transfers.changed(), devices.changed());
            // A list whose store is gone answers at once from now on: pace the loop.
            const bool more = woken.index() == 0 ? std::get<0>(woken) : std::get<1>(woken);
            if (!more) co_await async::sleep(period);
            continue;
        }
        const auto now = Clock::now();
        if (last_pass && now - *last_pass < period) {
            co_await async::sleep(period - (now - *last_pass));
            continue;
        }
        last_pass = now;
        co_await pass(std::move(candidates), std::move(connected));
        auto woken =
            co_await async::select(transfers.changed(), devices.changed(), async::sleep(period));
        (void)woken;
    }
}

}  // namespace tavirin::process
