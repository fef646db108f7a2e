#pragma once
// Signal: a one-shot event that any number of handles wait for. It fires once and stays fired;
// a wait that starts afterwards ends at once. Copies share the event. (The back end's stop
// signal is one of these.)

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "async/wait_list.hpp"

namespace tavirin::async {

class Signal {
public:
    Signal() : state_(std::make_shared<State>()) {}

    // Fires the signal when `source` completes (with any outcome). `source` runs as a detached
    // task of `runtime` from now on, like a shared future that is polled for everyone.
    static Signal when(const Handle& runtime, asio::awaitable<void> source);

    void fire() {
        detail::Woken woken;
        std::lock_guard lock(state_->mutex);
        state_->fired = true;
        woken = state_->waiters.take_all();
    }

    bool fired() const {
        std::lock_guard lock(state_->mutex);
        return state_->fired;
    }

    // The wait holds the event itself: it does not need this handle to stay alive.
    asio::awaitable<void> wait() const { return wait_on(state_); }

private:
    struct State;
    static asio::awaitable<void> wait_on(std::shared_ptr<State> state) {
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->fired) co_return;
            }
            co_await detail::park(state->mutex, state->waiters, state,
                                  [&] { return !state->fired; });
        }
    }

    struct State {
        std::mutex mutex;
        bool fired = false;
        detail::WaitList waiters;
    };
    std::shared_ptr<State> state_;
};

inline Signal Signal::when(const Handle& runtime, asio::awaitable<void> source) {
    Signal signal;
    struct FireOnEnd {
        Signal signal;
        FireOnEnd(Signal s) : signal(std::move(s)) {}
        FireOnEnd(FireOnEnd&&) = default;
        ~FireOnEnd() {
            if (signal.state_) signal.fire();
        }
    };
    auto run = [](FireOnEnd, asio::awaitable<void> op) -> asio::awaitable<void> {
        try {
            co_await std::move(op);
        } catch (...) {
        }
    };
    spawn(runtime, run(FireOnEnd(signal), std::move(source))).detach();
    return signal;
}

}  // namespace tavirin::async
