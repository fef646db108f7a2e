#pragma once
// The pass loop that both transfer resumers share.

#include <asio/awaitable.hpp>
#include <chrono>
#include <utility>
#include <vector>

#include "async/select.hpp"
#include "async/watch.hpp"
#include "core/records.hpp"
#include "process/transfer_resumers.hpp"

namespace tavirin::process {

// Runs `pass(candidates, devices)` again and again: after each pass it waits for a change of
// either list, or for `period` as well when the pass had something to do (a candidate of a
// connected device), then sleeps until `period` has passed since the pass started. A pass
// with nothing to do would be repeated to the same effect until a list changes, so no timer
// runs then: a transfer added while idle is taken up at once, not at the next tick. The values
// read are marked seen when read, so a change published during a pass ends the next wait at
// once.
template <class List, class Select, class Pass>
asio::awaitable<void> resume_passes(typename async::Watch<List>::Receiver transfers,
                                    async::Watch<std::vector<KnownDevice>>::Receiver devices,
                                    std::chrono::steady_clock::duration period, Select select,
                                    Pass pass) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        const auto started = Clock::now();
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
        co_await pass(std::move(candidates), std::move(connected));
        if (busy) {
            auto woken = co_await async::select(transfers.changed(), devices.changed(),
                                                async::sleep(period));
            (void)woken;
        } else {
            auto woken = co_await async::select(transfers.changed(), devices.changed());
            (void)woken;
        }
        const auto elapsed = Clock::now() - started;
        if (elapsed < period) co_await async::sleep(period - elapsed);
    }
}

}  // namespace tavirin::process
