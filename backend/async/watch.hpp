#pragma once
// Watch<T>: a latest-value channel. It holds one value and a version; publishing replaces the
// value, raises the version and wakes every receiver. Receivers see only the newest value, never
// a backlog. A new receiver starts at the current version, so its first changed() ends at the
// next publication.
//
// Watch<T> is a sending end (copies are further sending ends); Watch<T>::Receiver a receiving
// end. When the last sending end goes, waiting receivers wake up and changed() answers false.
// Publishing allocates nothing beyond what assigning the value allocates.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "async/wait_list.hpp"

namespace tavirin::async {

namespace detail {
template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    std::shared_mutex value_mutex;
    T value;
    std::atomic<std::uint64_t> version{0};
    std::atomic<std::size_t> senders{1};
    std::atomic<std::size_t> receivers{0};
    std::mutex wait_mutex;
    WaitList waiters;

    void wake() {
        Woken woken;
        std::lock_guard lock(wait_mutex);
        woken = waiters.take_all();
    }
};
}  // namespace detail

// Read access to the current value under the channel's read lock. Copy what you need and let it
// go: never hold a Ref across a co_await (it would block every publisher meanwhile).
template <class T>
class WatchRef {
public:
    WatchRef(std::shared_lock<std::shared_mutex> lock, const T& value, bool changed)
        : lock_(std::move(lock)), value_(&value), changed_(changed) {}

    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }
    // Whether this value was unseen by the receiver that borrowed it.
    bool has_changed() const { return changed_; }

private:
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
    bool changed_;
};

template <class T>
class Watch {
public:
    class Receiver;

    explicit Watch(T initial)
        : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
    Watch(const Watch& other) : state_(other.state_) { ++state_->senders; }
    Watch(Watch&& other) noexcept = default;
    Watch& operator=(Watch other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Watch() { release(); }

    // A receiver positioned at the current version.
    Receiver subscribe() const { return Receiver(state_); }

    // Always stores and wakes; answers the value it replaced.
    T send_replace(T value) {
        {
            std::unique_lock lock(state_->value_mutex);
            std::swap(state_->value, value);
            ++state_->version;
        }
        state_->wake();
        return value;
    }

    // Send if subscribed: with no receiver, keeps the old value and answers false.
    bool send(T value) {
        if (state_->receivers.load() == 0) return false;
        send_replace(std::move(value));
        return true;
    }

    // Conditional publication: `modify(T&)` changes the value in place and answers whether it
    // changed. The change is kept either way; receivers are woken only on true.
    template <class Modify>
    bool send_if_modified(Modify&& modify) {
        bool modified;
        {
            std::unique_lock lock(state_->value_mutex);
            modified = std::forward<Modify>(modify)(state_->value);
            if (modified) ++state_->version;
        }
        if (modified) state_->wake();
        return modified;
    }

    // Stores `value` and wakes the receivers only when it differs from the one published.
    bool send_if_changed(T value) {
        return send_if_modified([&value](T& published) {
            const bool changed = !(published == value);
            published = std::move(value);
            return changed;
        });
    }

    WatchRef<T> borrow() const {
        std::shared_lock lock(state_->value_mutex);
        return WatchRef<T>(std::move(lock), state_->value, false);
    }
    T get() const { return *borrow(); }

    std::size_t receiver_count() const { return state_->receivers.load(); }
    // No receiver is left.
    bool is_closed() const { return receiver_count() == 0; }
    std::uint64_t version() const { return state_->version.load(); }

private:
    void release() {
        if (state_ && --state_->senders == 0) state_->wake();
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class Watch<T>::Receiver {
public:
    Receiver(const Receiver& other) : state_(other.state_), seen_(other.seen_) {
        ++state_->receivers;
    }
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~Receiver() {
        if (state_) --state_->receivers;
    }

    // The current value; it stays unseen.
    WatchRef<T> borrow() const {
        std::shared_lock lock(state_->value_mutex);
        bool changed = state_->version.load() != seen_;
        return WatchRef<T>(std::move(lock), state_->value, changed);
    }
    // The current value, now marked seen.
    WatchRef<T> borrow_and_update() {
        std::shared_lock lock(state_->value_mutex);
        std::uint64_t now = state_->version.load();
        bool changed = now != seen_;
        seen_ = now;
        return WatchRef<T>(std::move(lock), state_->value, changed);
    }
    T get() const { return *borrow(); }

    bool has_changed() const { return state_->version.load() != seen_; }
    void mark_changed() { seen_ = state_->version.load() - 1; }
    void mark_unchanged() { seen_ = state_->version.load(); }
    bool sender_gone() const { return state_->senders.load() == 0; }

    // Waits for a version this receiver has not seen and marks it seen: true. False when every
    // sending end is gone and nothing unseen is left. Cancel-safe: a wait that is cancelled
    // (a lost select, an aborted task) leaves the change unseen.
    asio::awaitable<bool> changed() {
        auto state = state_;
        for (;;) {
            std::uint64_t now = state->version.load();
            if (now != seen_) {
                seen_ = now;
                co_return true;
            }
            if (state->senders.load() == 0) co_return false;
            co_await detail::park(state->wait_mutex, state->waiters, state, [&] {
                return state->version.load() == seen_ && state->senders.load() != 0;
            });
        }
    }

    // Waits until the value satisfies `pred` (checked at once, then at each new version) and
    // answers false when the senders went first. The value that satisfied it is marked seen.
    template <class Pred>
    asio::awaitable<bool> wait_for(Pred pred) {
        for (;;) {
            {
                auto ref = borrow_and_update();
                if (pred(*ref)) co_return true;
            }
            // Bound first: g++ 12 miscompiles co_await inside a condition.
            bool more = co_await changed();
            if (!more) co_return false;
        }
    }

private:
    friend class Watch<T>;
    explicit Receiver(std::shared_ptr<detail::WatchState<T>> state)
        : state_(std::move(state)), seen_(state_->version.load()) {
        ++state_->receivers;
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_;
};

}  // namespace tavirin::async
