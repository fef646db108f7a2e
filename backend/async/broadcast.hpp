#pragma once
// Broadcast<T>: a queue that every receiver reads in full, with a fixed capacity.
// - A receiver sees only what is sent after it subscribed.
// - One that falls more than `capacity` values behind loses the oldest: its next recv() reports
//   Lagged with the number it missed, and the one after returns the oldest value still held.
// - A send with no receiver fails and drops the value.
// - When the last sending end goes, a receiver gets what is left, then Closed on every recv().
// Values sit in a ring allocated once; a value is released as soon as every receiver took it.

#include <asio/awaitable.hpp>
#include <cassert>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "async/received.hpp"
#include "async/wait_list.hpp"

namespace tavirin::async {

namespace detail {
template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(cap ? cap : 1), slots(capacity) {}

    struct Slot {
        std::uint64_t seq = 0;
        std::size_t unread = 0;  // receivers that have not taken it yet
        std::optional<T> value;
    };

    std::mutex mutex;
    std::size_t capacity;
    std::vector<Slot> slots;
    std::uint64_t tail = 0;  // sequence number of the next value sent
    std::size_t senders = 1;
    std::size_t receivers = 0;
    WaitList waiters;  // receivers waiting for a value

    Slot& slot(std::uint64_t seq) { return slots[seq % capacity]; }
    std::uint64_t oldest() const { return tail > capacity ? tail - capacity : 0; }
    // Under the lock: one receiver is done with `seq`.
    void release(std::uint64_t seq) {
        Slot& s = slot(seq);
        if (s.seq == seq && s.value && --s.unread == 0) s.value.reset();
    }
};
}  // namespace detail

template <class T>
class Broadcast {
public:
    class Receiver;

    explicit Broadcast(std::size_t capacity)
        : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
    Broadcast(const Broadcast& other) : state_(other.state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    Broadcast(Broadcast&& other) noexcept = default;
    Broadcast& operator=(Broadcast other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Broadcast() { release(); }

    Receiver subscribe() const { return Receiver(state_); }

    // The number of receivers that will see the value; 0 means it was dropped.
    std::size_t send(T value) {
        detail::Woken woken;
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) return 0;
        auto& slot = state_->slot(state_->tail);
        slot.seq = state_->tail;
        slot.unread = state_->receivers;
        slot.value = std::move(value);
        ++state_->tail;
        woken = state_->waiters.take_all();
        return state_->receivers;
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    void release() {
        if (!state_) return;
        detail::Woken woken;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) woken = state_->waiters.take_all();
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class Broadcast<T>::Receiver {
public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            leave();
            state_ = std::move(other.state_);
            next_ = other.next_;
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { leave(); }

    // A new receiver of the same channel that sees what is sent from now on.
    Receiver resubscribe() const { return Receiver(state_); }

    // The next value, Lagged or Closed. Cancel-safe: a cancelled recv() takes nothing.
    asio::awaitable<Received<T>> recv() {
        auto state = state_;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                Received<T> r = take_locked();
                if (!r.empty()) co_return r;
            }
            co_await detail::park(state->mutex, state->waiters, state,
                                  [&] { return next_ == state->tail && state->senders != 0; });
        }
    }

    Received<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

private:
    friend class Broadcast<T>;
    explicit Receiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        next_ = state_->tail;
    }

    Received<T> take_locked() {
        auto& st = *state_;
        if (next_ < st.oldest()) {
            std::uint64_t missed = st.oldest() - next_;
            next_ = st.oldest();
            return Lagged{missed};
        }
        if (next_ == st.tail) {
            if (st.senders == 0) return Closed{};
            return Empty{};
        }
        auto& slot = st.slot(next_);
        assert(slot.seq == next_ && slot.value);
        ++next_;
        if (--slot.unread == 0) {
            T value = std::move(*slot.value);
            slot.value.reset();
            return value;
        }
        return T(*slot.value);
    }

    void leave() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        for (std::uint64_t seq = std::max(next_, state_->oldest()); seq < state_->tail; ++seq)
            state_->release(seq);
        --state_->receivers;
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_ = 0;
};

}  // namespace tavirin::async
