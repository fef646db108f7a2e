#pragma once
// DeviceLanes: what goes to one device never waits for another device's link. Each device with
// work has a lane of its own, a task that does the device's work in order, one answer at a time,
// and ends once it finds none; a request that waits as long as bytes move on one device's
// connection holds up only that device.
//
// A lane reads the lists itself (lane_passes). It calls look() just before each read and
// may_end() once it would stop: a wake between the two (work that the read may have missed) makes
// it look again instead of ending, and a wake after its end starts a new lane.

#include <algorithm>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "async/children.hpp"
#include "async/select.hpp"
#include "async/watch.hpp"
#include "core/records.hpp"
#include "process/transfer_resumers.hpp"

namespace tavirin::process {

class DeviceLanes {
    struct State {
        std::mutex mutex;
        std::map<DeviceId, bool> woken;  // per running lane: woken since its last look
    };

public:
    // A lane's hold on its device; the lane is gone from the running ones when this goes (its
    // task ended, was aborted, or never ran).
    class Lane {
    public:
        Lane(std::shared_ptr<State> state, DeviceId device)
            : state_(std::move(state)), device_(device) {}
        Lane(Lane&& other) noexcept : state_(std::move(other.state_)), device_(other.device_) {}
        Lane& operator=(Lane&&) = delete;
        ~Lane();

        DeviceId device() const { return device_; }
        void look();
        // True when the lane ends here: no wake came since its last look.
        bool may_end();

    private:
        std::shared_ptr<State> state_;  // none once ended or moved from
        DeviceId device_;
    };

    // `start` makes a lane's body; it runs as a child task of the caller's runtime. Lanes still
    // running are aborted when this goes.
    explicit DeviceLanes(std::function<asio::awaitable<void>(Lane)> start)
        : start_(std::move(start)) {}

    // Starts the device's lane, or has the running one look again before it ends.
    void wake(DeviceId device);

    // Wakes the lane of every connected device that `wanted` finds records for, now and after
    // every change of either list, until a list's store is gone.
    template <class List, class Wanted>
    asio::awaitable<void> follow(typename async::Watch<List>::Receiver records,
                                 async::Watch<std::vector<KnownDevice>>::Receiver devices,
                                 Wanted wanted) {
        for (;;) {
            List candidates;
            {
                auto ref = records.borrow_and_update();
                candidates = wanted(*ref);
            }
            std::vector<KnownDevice> connected;
            {
                auto ref = devices.borrow_and_update();
                connected = connected_devices(*ref);
            }
            for (const auto& [id, record] : candidates)
                if (device_for(connected, record.peer) != nullptr) wake(record.peer);
            auto woken = co_await async::select(records.changed(), devices.changed());
            if (!std::visit([](bool more) { return more; }, woken)) co_return;
        }
    }

private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::function<asio::awaitable<void>(Lane)> start_;
    async::Children lanes_;
};

// The passes of one device's lane. Each reads both lists and, while the device is connected and
// `wanted` picks records of it, hands those to `pass`, in list order. The pass answers how long
// the lane may wait for a change before it passes again; nothing: the lane ends, unless a wake
// came meanwhile. Passes start at least `gap` apart; a lane with nothing to do ends.
template <class List, class Wanted, class Pass>
asio::awaitable<void> lane_passes(DeviceLanes::Lane lane,
                                  typename async::Watch<List>::Receiver records,
                                  async::Watch<std::vector<KnownDevice>>::Receiver devices,
                                  Wanted wanted, Pass pass,
                                  std::chrono::steady_clock::duration gap = {}) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> last_pass;
    for (;;) {
        lane.look();
        List candidates;
        {
            auto ref = records.borrow_and_update();
            candidates = wanted(*ref);
        }
        std::erase_if(candidates,
                      [&](const auto& entry) { return entry.second.peer != lane.device(); });
        std::vector<KnownDevice> connected;
        {
            auto ref = devices.borrow_and_update();
            connected = connected_devices(*ref);
        }
        if (candidates.empty() || device_for(connected, lane.device()) == nullptr) {
            if (lane.may_end()) co_return;
            continue;
        }
        const auto now = Clock::now();
        if (last_pass && now - *last_pass < gap) {
            co_await async::sleep(gap - (now - *last_pass));
            continue;
        }
        last_pass = now;
        const std::optional<Clock::duration> wait =
            co_await pass(std::move(candidates), std::move(connected));
        if (!wait) {
            if (lane.may_end()) co_return;
            continue;
        }
        auto woken =
            co_await async::select(records.changed(), devices.changed(), async::sleep(*wait));
        // Only a store that is gone closes a list.
        if (woken.index() == 0 && !std::get<0>(woken)) co_return;
        if (woken.index() == 1 && !std::get<1>(woken)) co_return;
    }
}

}  // namespace tavirin::process
