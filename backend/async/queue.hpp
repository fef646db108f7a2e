#pragma once
// A bounded queue with many sending ends and one receiving end.
// - push() waits for room; false when the receiver is gone (the value is dropped).
// - try_push() never waits: Pushed, Full or Closed (the value is dropped unless Pushed).
// - pop() yields the next value, or nothing once the queue is empty and every sender is gone or
//   the receiver closed it.
// Cancel-safe: a pop() that loses a select takes no item; a cancelled push() adds none.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/wait_list.hpp"

namespace tavirin::async {

enum class TryPush { pushed, full, closed };

namespace detail {
template <class T>
struct QueueState {
    explicit QueueState(std::size_t cap) : capacity(cap ? cap : 1) {}

    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_alive = true;
    WaitList pop_waiters;   // the receiver
    WaitList push_waiters;  // senders waiting for room
};
}  // namespace detail

template <class T>
class QueueReceiver;

template <class T>
class QueueSender {
public:
    QueueSender(const QueueSender& other) : state_(other.state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    QueueSender(QueueSender&& other) noexcept = default;
    QueueSender& operator=(QueueSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~QueueSender() {
        if (!state_) return;
        detail::Woken woken;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) woken = state_->pop_waiters.take_all();
    }

    asio::awaitable<bool> push(T value) { return push_on(state_, std::move(value)); }

    TryPush try_push(T value) {
        detail::Woken woken;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return TryPush::closed;
        if (state_->items.size() >= state_->capacity) return TryPush::full;
        state_->items.push_back(std::move(value));
        woken = state_->pop_waiters.take_all();
        return TryPush::pushed;
    }

    // The receiving end is gone (dropped or closed).
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    static asio::awaitable<bool> push_on(std::shared_ptr<detail::QueueState<T>> state, T value) {
        for (;;) {
            {
                detail::Woken woken;
                std::lock_guard lock(state->mutex);
                if (!state->receiver_alive) co_return false;
                if (state->items.size() < state->capacity) {
                    state->items.push_back(std::move(value));
                    woken = state->pop_waiters.take_all();
                    co_return true;
                }
            }
            co_await detail::park(state->mutex, state->push_waiters, state, [&] {
                return state->receiver_alive && state->items.size() >= state->capacity;
            });
        }
    }

    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t capacity);
    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
public:
    QueueReceiver(QueueReceiver&& other) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~QueueReceiver() { close(); }

    asio::awaitable<std::optional<T>> pop() { return pop_on(state_); }

    std::optional<T> try_pop() {
        detail::Woken woken;
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        std::optional<T> item(std::move(state_->items.front()));
        state_->items.pop_front();
        woken = state_->push_waiters.take_all();
        return item;
    }

    // Refuses further pushes; items already queued can still be popped.
    void close() {
        if (!state_) return;
        detail::Woken woken;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        woken = state_->push_waiters.take_all();
    }

private:
    static asio::awaitable<std::optional<T>> pop_on(std::shared_ptr<detail::QueueState<T>> state) {
        for (;;) {
            {
                detail::Woken woken;
                std::lock_guard lock(state->mutex);
                if (!state->items.empty()) {
                    std::optional<T> item(std::move(state->items.front()));
                    state->items.pop_front();
                    woken = state->push_waiters.take_all();
                    co_return item;
                }
                if (state->senders == 0 || !state->receiver_alive) co_return std::nullopt;
            }
            co_await detail::park(state->mutex, state->pop_waiters, state, [&] {
                return state->items.empty() && state->senders != 0 && state->receiver_alive;
            });
        }
    }

    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t capacity);
    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state)
        : state_(std::move(state)) {}

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
    auto state = std::make_shared<detail::QueueState<T>>(capacity);
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace tavirin::async
