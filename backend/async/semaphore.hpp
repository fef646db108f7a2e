/*
 * Counts free permits under a mutex and parks the coroutines that find none. acquire() loops: it
 * takes a permit when the count is above zero, otherwise it parks and checks again. A release
 * raises the count and wakes one waiter, which must still take the permit itself. Permits share
 * ownership of the state, so they may outlive the Semaphore.
 */
#pragma once
// An asynchronous counting semaphore; acquire() yields a permit that is given back when it goes.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "async/wait_list.hpp"

namespace tavirin::async {

namespace detail {
struct SemaphoreState {
    explicit SemaphoreState(std::size_t n) : available(n) {}
    std::mutex mutex;
    std::size_t available;
    WaitList waiters;

    void release() {
        // Declared before the lock, so destroyed after it: the waiter is completed with the mutex
        // free.
        Woken next;
        std::lock_guard lock(mutex);
        ++available;
        next = waiters.take_one();
    }
};
}  // namespace detail

class SemaphorePermit {
public:
    explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state)
        : state_(std::move(state)) {}
    SemaphorePermit(SemaphorePermit&&) noexcept = default;
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
        if (this != &other) {
            // Gives back the permit held so far; overwriting state_ alone would leave the count
            // one short.
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~SemaphorePermit() { release(); }

    void release() {
        // Emptying state_ first makes a second release(), or the destructor after one, do nothing.
        if (state_) std::exchange(state_, nullptr)->release();
    }

private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

class Semaphore {
public:
    using Permit = SemaphorePermit;

    explicit Semaphore(std::size_t permits)
        : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

    // Cancel-safe: a cancelled acquire() takes no permit.
    asio::awaitable<Permit> acquire() { return acquire_on(state_); }

    std::size_t available() const {
        std::lock_guard lock(state_->mutex);
        return state_->available;
    }

private:
    static asio::awaitable<Permit> acquire_on(std::shared_ptr<detail::SemaphoreState> state) {
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->available > 0) {
                    --state->available;
                    co_return Permit(state);
                }
            }
            co_await detail::park(state->mutex, state->waiters, state,
                                  [&] { return state->available == 0; });
        }
    }

    std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace tavirin::async
