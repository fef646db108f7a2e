#pragma once
// Inboxes<T>: a channel that sorts each value into the inboxes of the receivers that asked for
// it. A receiver subscribes with a test of the values it wants and a bound; a send runs every
// receiver's test on the value, under the channel's lock, and queues the value only in the
// inboxes whose test holds. Values that others asked for never take a receiver's room, so a
// receiver that runs late still finds all of its own.
// - A receiver sees only what is sent after it subscribed, in order.
// - An inbox that is full when another value comes for it does what its receiver chose:
//   - WhenFull::cut_off: the receiver is cut off. It takes what its inbox holds, then Lagged
//     once (with the number of its values that did not fit), then Closed.
//   - WhenFull::hold_sender: the send waits until the inbox has room, so nothing of the
//     receiver's is lost. Only for a receiver that keeps reading (a request handler): one that
//     stops holds every sender back.
// - A send is whole: it waits until every holding inbox it is for has room, then queues the
//   value in all of its inboxes at once; a cancelled send queues it nowhere. A value nobody
//   asked for is dropped (send answers 0).
// - When the last sending end goes, a receiver gets what its inbox holds, then Closed.
// A sender that must not run ahead of its receivers sends with send_tracked() and waits on
// taken() for that value: it completes once no inbox holds the value any more.

#include <algorithm>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "async/received.hpp"
#include "async/wait_list.hpp"

namespace tavirin::async {

enum class WhenFull { cut_off, hold_sender };

namespace detail {
template <class T>
struct InboxesState;

template <class T>
struct InboxState {
    InboxState(std::shared_ptr<InboxesState<T>> ch, std::function<bool(const T&)> test,
               std::size_t cap, WhenFull full)
        : channel(std::move(ch)),
          wanted(std::move(test)),
          capacity(cap ? cap : 1),
          when_full(full) {}

    bool full() const { return held.size() >= capacity; }

    std::shared_ptr<InboxesState<T>> channel;
    std::function<bool(const T&)> wanted;  // runs under the channel's lock
    std::size_t capacity;
    WhenFull when_full;
    std::deque<std::pair<std::uint64_t, T>> held;  // with the number each value was sent as
    bool cut_off = false;
    bool told = false;  // Lagged was reported
    std::uint64_t missed = 0;
    WaitList waiters;  // its receiver
};

template <class T>
struct InboxesState {
    std::mutex mutex;
    std::vector<InboxState<T>*> inboxes;
    std::vector<InboxState<T>*> targets;  // the inboxes of the value being sent, reused
    std::uint64_t next_seq = 0;
    std::size_t senders = 1;
    WaitList room_waiters;   // senders waiting for room in a holding inbox
    WaitList taken_waiters;  // senders waiting for a value to be taken

    // Under the lock: a holding inbox that wants `value` has no room.
    bool held_back(const T& value) const {
        for (const InboxState<T>* box : inboxes)
            if (box->when_full == WhenFull::hold_sender && box->full() && box->wanted(value))
                return true;
        return false;
    }
    // Under the lock: some inbox still holds value `seq` itself. Values that an inbox holds
    // before it, for its own receiver, say nothing about `seq`: that receiver may be busy
    // elsewhere. Each inbox holds its values in the order they were sent.
    bool holds(std::uint64_t seq) const {
        for (const InboxState<T>* box : inboxes) {
            const auto at = std::lower_bound(box->held.begin(), box->held.end(), seq,
                                             [](const std::pair<std::uint64_t, T>& held,
                                                std::uint64_t n) { return held.first < n; });
            if (at != box->held.end() && at->first == seq) return true;
        }
        return false;
    }
    // Under the lock: queues `value` in every inbox that wants it; the number of inboxes it
    // reached and its number. Receivers to wake go into `woken`.
    std::pair<std::size_t, std::uint64_t> deliver(T&& value, std::vector<Woken>& woken) {
        const std::uint64_t seq = next_seq++;
        targets.clear();
        for (InboxState<T>* box : inboxes)
            if (box->wanted(value)) targets.push_back(box);
        std::size_t reached = 0;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            InboxState<T>& box = *targets[i];
            if (!box.cut_off && box.full()) box.cut_off = true;  // held_back() spared the holding
            if (box.cut_off) {
                ++box.missed;
                continue;
            }
            if (i + 1 == targets.size()) {
                box.held.emplace_back(seq, std::move(value));
            } else {
                box.held.emplace_back(seq, value);
            }
            ++reached;
            if (!box.waiters.empty()) woken.push_back(box.waiters.take_all());
        }
        return {reached, seq};
    }
    // Under the lock: `box` let go of a value, or went.
    void freed(const InboxState<T>& box, Woken& room, Woken& taken) {
        if (box.when_full == WhenFull::hold_sender && !room_waiters.empty())
            room = room_waiters.take_all();
        if (!taken_waiters.empty()) taken = taken_waiters.take_all();
    }
};
}  // namespace detail

template <class T>
class Inboxes {
public:
    class Inbox;
    using Wanted = std::function<bool(const T&)>;

    Inboxes() : state_(std::make_shared<detail::InboxesState<T>>()) {}
    Inboxes(const Inboxes& other) : state_(other.state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    Inboxes(Inboxes&& other) noexcept = default;
    Inboxes& operator=(Inboxes other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Inboxes() { release(); }

    // A receiver of the values that `wanted` accepts, from now on, `capacity` at most held.
    // `wanted` runs under the channel's lock: it must be quick and must not touch the channel.
    Inbox subscribe(Wanted wanted, std::size_t capacity,
                    WhenFull when_full = WhenFull::cut_off) const {
        return Inbox(std::make_shared<detail::InboxState<T>>(state_, std::move(wanted), capacity,
                                                             when_full));
    }

    // The number of inboxes the value reached; 0 means nobody asked for it. Cancel-safe.
    asio::awaitable<std::size_t> send(T value) {
        auto sent = co_await send_on(state_, std::move(value));
        co_return sent.first;
    }

    // The value's number for taken(), or none when nobody asked for it. Cancel-safe.
    asio::awaitable<std::optional<std::uint64_t>> send_tracked(T value) {
        auto sent = co_await send_on(state_, std::move(value));
        if (sent.first == 0) co_return std::nullopt;
        co_return sent.second;
    }

    // Completes once no inbox holds value `seq` of this channel: each took it or went.
    // Cancel-safe.
    asio::awaitable<void> taken(std::uint64_t seq) const {
        auto state = state_;
        // Any inbox letting go of any value wakes the waiters: each looks again.
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (!state->holds(seq)) co_return;
            }
            co_await detail::park(state->mutex, state->taken_waiters, state,
                                  [&] { return state->holds(seq); });
        }
    }

private:
    using State = detail::InboxesState<T>;

    static asio::awaitable<std::pair<std::size_t, std::uint64_t>> send_on(
        std::shared_ptr<State> state, T value) {
        for (;;) {
            {
                std::vector<detail::Woken> woken;
                std::lock_guard lock(state->mutex);
                if (!state->held_back(value)) co_return state->deliver(std::move(value), woken);
            }
            co_await detail::park(state->mutex, state->room_waiters, state,
                                  [&] { return state->held_back(value); });
        }
    }

    void release() {
        if (!state_) return;
        std::vector<detail::Woken> woken;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders != 0) return;
        for (detail::InboxState<T>* box : state_->inboxes)
            if (!box->waiters.empty()) woken.push_back(box->waiters.take_all());
    }

    std::shared_ptr<State> state_;
};

template <class T>
class Inboxes<T>::Inbox {
public:
    Inbox(Inbox&& other) noexcept = default;
    Inbox& operator=(Inbox&& other) noexcept {
        if (this != &other) {
            leave();
            box_ = std::move(other.box_);
        }
        return *this;
    }
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;
    ~Inbox() { leave(); }

    // The next value, Lagged or Closed. Cancel-safe: a cancelled recv() takes nothing.
    asio::awaitable<Received<T>> recv() {
        auto box = box_;
        auto& channel = *box->channel;
        for (;;) {
            {
                detail::Woken room;
                detail::Woken taken;
                std::lock_guard lock(channel.mutex);
                Received<T> r = take_locked(room, taken);
                if (!r.empty()) co_return r;
            }
            co_await detail::park(channel.mutex, box->waiters, box, [&] {
                return box->held.empty() && !box->cut_off && channel.senders != 0;
            });
        }
    }

    Received<T> try_recv() {
        detail::Woken room;
        detail::Woken taken;
        std::lock_guard lock(box_->channel->mutex);
        return take_locked(room, taken);
    }

    // The inbox overflowed: it takes nothing more.
    bool cut_off() const {
        std::lock_guard lock(box_->channel->mutex);
        return box_->cut_off;
    }

private:
    friend class Inboxes<T>;
    explicit Inbox(std::shared_ptr<detail::InboxState<T>> box) : box_(std::move(box)) {
        std::lock_guard lock(box_->channel->mutex);
        box_->channel->inboxes.push_back(box_.get());
    }

    Received<T> take_locked(detail::Woken& room, detail::Woken& taken) {
        auto& box = *box_;
        if (!box.held.empty()) {
            T value = std::move(box.held.front().second);
            box.held.pop_front();
            box.channel->freed(box, room, taken);
            return value;
        }
        if (box.cut_off) {
            if (box.told) return Closed{};
            box.told = true;
            return Lagged{box.missed};
        }
        if (box.channel->senders == 0) return Closed{};
        return Empty{};
    }

    void leave() {
        if (!box_) return;
        detail::Woken room;
        detail::Woken taken;
        std::deque<std::pair<std::uint64_t, T>> dropped;  // destroyed after the lock
        auto& channel = *box_->channel;
        std::lock_guard lock(channel.mutex);
        std::erase(channel.inboxes, box_.get());
        dropped.swap(box_->held);
        channel.freed(*box_, room, taken);
    }

    std::shared_ptr<detail::InboxState<T>> box_;
};

}  // namespace tavirin::async
