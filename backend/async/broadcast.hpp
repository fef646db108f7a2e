#pragma once
// Broadcast<T>: a queue that every receiver reads in full, with a fixed capacity.
// - A receiver sees only what is sent after it subscribed.
// - One that falls more than `capacity` values behind loses the oldest: its next recv() reports
//   Lagged with the number it missed, and the one after returns the oldest value still held.
// - A send with no receiver fails and drops the value.
// - When the last sending end goes, a receiver gets what is left, then Closed on every recv().
// Values sit in a ring allocated once; a value is released as soon as every receiver took it or
// passed over it (recv_if).
// A sender that must not run ahead of its receivers sends with send_tracked() and waits on
// taken() for that value.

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
    WaitList waiters;        // receivers waiting for a value
    WaitList taken_waiters;  // senders waiting for a value to be taken

    Slot& slot(std::uint64_t seq) { return slots[seq % capacity]; }
    std::uint64_t oldest() const { return tail > capacity ? tail - capacity : 0; }
    // Under the lock: no receiver is left to take value `seq`.
    bool taken(std::uint64_t seq) {
        const Slot& s = slot(seq);
        return seq < oldest() || s.seq != seq || !s.value;
    }

    // Under the lock: the value of `s` goes; a sender waiting on it is woken into `woken`.
    void drop(Slot& s, Woken& woken) {
        s.value.reset();
        if (!taken_waiters.empty()) woken = taken_waiters.take_all();
    }
    // Under the lock: one receiver is done with `seq`.
    void release(std::uint64_t seq, Woken& woken) {
        Slot& s = slot(seq);
        if (s.seq == seq && s.value && --s.unread == 0) drop(s, woken);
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
    std::size_t send(T value) { return send_locked(std::move(value)).first; }

    // The value's number for taken(), or none when it was dropped.
    std::optional<std::uint64_t> send_tracked(T value) {
        auto [receivers, seq] = send_locked(std::move(value));
        if (receivers == 0) return std::nullopt;
        return seq;
    }

    // Completes once no receiver is left to take value `seq` of this channel: each took it,
    // went, or fell so far behind that it was pushed out. Cancel-safe.
    asio::awaitable<void> taken(std::uint64_t seq) const {
        auto state = state_;
        co_await detail::park(state->mutex, state->taken_waiters, state,
                              [&] { return !state->taken(seq); });
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    // The number of receivers and the value's number.
    std::pair<std::size_t, std::uint64_t> send_locked(T value) {
        detail::Woken woken;
        detail::Woken pushed_out;
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) return {0, 0};
        auto& slot = state_->slot(state_->tail);
        if (slot.value) state_->drop(slot, pushed_out);
        slot.seq = state_->tail;
        slot.unread = state_->receivers;
        slot.value = std::move(value);
        ++state_->tail;
        woken = state_->waiters.take_all();
        return {state_->receivers, slot.seq};
    }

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
    asio::awaitable<Received<T>> recv() { return recv_if(every_value); }

    // As recv(), passing over the values `wanted` refuses without copying them. `wanted` runs
    // under the channel's lock: it must be quick and must not touch the channel.
    template <class Wanted>
    asio::awaitable<Received<T>> recv_if(Wanted wanted) {
        auto state = state_;
        for (;;) {
            {
                detail::Woken woken;
                std::lock_guard lock(state->mutex);
                Received<T> r = take_locked(woken, wanted);
                if (!r.empty()) co_return r;
            }
            co_await detail::park(state->mutex, state->waiters, state,
                                  [&] { return next_ == state->tail && state->senders != 0; });
        }
    }

    Received<T> try_recv() { return try_recv_if(every_value); }

    template <class Wanted>
    Received<T> try_recv_if(const Wanted& wanted) {
        detail::Woken woken;
        std::lock_guard lock(state_->mutex);
        return take_locked(woken, wanted);
    }

private:
    friend class Broadcast<T>;
    explicit Receiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        next_ = state_->tail;
    }

    static bool every_value(const T&) { return true; }

    template <class Wanted>
    Received<T> take_locked(detail::Woken& woken, const Wanted& wanted) {
        auto& st = *state_;
        if (next_ < st.oldest()) {
            std::uint64_t missed = st.oldest() - next_;
            next_ = st.oldest();
            return Lagged{missed};
        }
        for (;;) {
            if (next_ == st.tail) {
                if (st.senders == 0) return Closed{};
                return Empty{};
            }
            auto& slot = st.slot(next_);
            assert(slot.seq == next_ && slot.value);
            ++next_;
            const bool last = --slot.unread == 0;
            if (!wanted(std::as_const(*slot.value))) {
                if (last) st.drop(slot, woken);
                continue;
            }
            if (last) {
                T value = std::move(*slot.value);
                st.drop(slot, woken);
                return value;
            }
            return T(*slot.value);
        }
    }

    void leave() {
        if (!state_) return;
        detail::Woken woken;
        std::lock_guard lock(state_->mutex);
        for (std::uint64_t seq = std::max(next_, state_->oldest()); seq < state_->tail; ++seq)
            state_->release(seq, woken);
        --state_->receivers;
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_ = 0;
};

}  // namespace tavirin::async
