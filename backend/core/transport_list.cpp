#include "core/transport_list.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>
#include <variant>

#include "async/mutex.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "async/watch.hpp"
#include "core/byte_stream.hpp"

namespace tavirin {

namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
    DeviceId device;
    TransportId transport;
    Stream stream;
    Clock::time_point filed;
};

}  // namespace

struct TransportList::State {
    explicit State(Limits l) : limits(l) {}

    // Closes what waited too long; the rest keep their order.
    void drop_expired(std::deque<Entry>& entries) const {
        auto now = Clock::now();
        std::erase_if(entries, [&](const Entry& e) { return now - e.filed >= limits.max_wait; });
    }

    // Closes those whose peer ended them, that hold nothing left to read, and that waited long
    // enough for their task to come.
    void drop_abandoned(std::deque<Entry>& entries) const {
        auto now = Clock::now();
        std::erase_if(entries, [&](const Entry& e) {
            ByteStream* stream = e.stream.reader.stream();
            return now - e.filed >= limits.ended_wait && stream && stream->peer_ended() &&
                   !holds_unread(e.stream);
        });
    }

    // Bytes the peer wrote that nobody read yet, buffered here or queued in the kernel: a peer
    // that wrote all of a small file and ended before its task named the connection to this
    // side.
    static bool holds_unread(const Stream& stream) {
        if (!stream.reader.buffered().empty()) return true;
        auto waiting = stream.reader.stream()->bytes_waiting();
        return waiting && *waiting > 0;
    }

    Limits limits;
    // Whether watch_peers runs; under the lock of `entries`.
    bool watching = false;
    async::Mutex<std::deque<Entry>> entries;
    // Only its version counts: raised by every filing.
    async::Watch<std::monostate> changed{std::monostate{}};
};

TransportList::TransportList(Limits limits) : state_(std::make_shared<State>(limits)) {}

asio::awaitable<void> TransportList::put(DeviceId device, TransportId transport, Stream stream) {
    auto state = state_;
    auto runtime = async::Handle::current();
    bool start_watch = false;
    {
        auto entries = co_await state->entries.lock();
        state->drop_expired(*entries);
        while (!entries->empty() && entries->size() >= state->limits.max_waiting) {
            entries->pop_front();
        }
        entries->push_back(Entry{device, transport, std::move(stream), Clock::now()});
        state->changed.send_replace(std::monostate{});
        start_watch = runtime && !state->watching;
        if (start_watch) state->watching = true;
    }
    if (runtime) async::spawn(runtime, expire_later(state)).detach();
    if (start_watch) async::spawn(runtime, watch_peers(state)).detach();
}

asio::awaitable<Stream> TransportList::take(DeviceId device, TransportId transport) {
    auto state = state_;
    // Subscribed before the first look: a filing between a look and the wait is not missed.
    auto changed = state->changed.subscribe();
    for (;;) {
        {
            auto entries = co_await state->entries.lock();
            state->drop_expired(*entries);
            auto it = std::find_if(entries->begin(), entries->end(), [&](const Entry& e) {
                return e.device == device && e.transport == transport;
            });
            if (it != entries->end()) {
                Stream stream = std::move(it->stream);
                entries->erase(it);
                co_return stream;
            }
        }
        co_await changed.changed();
    }
}

asio::awaitable<std::size_t> TransportList::size() {
    auto entries = co_await state_->entries.lock();
    state_->drop_expired(*entries);
    co_return entries->size();
}

asio::awaitable<void> TransportList::expire_later(std::weak_ptr<State> weak) {
    std::chrono::steady_clock::duration wait;
    {
        auto state = weak.lock();
        if (!state) co_return;
        wait = state->limits.max_wait;
    }
    co_await async::sleep(wait);
    if (auto state = weak.lock()) {
        auto entries = co_await state->entries.lock();
        state->drop_expired(*entries);
    }
}

asio::awaitable<void> TransportList::watch_peers(std::weak_ptr<State> weak) {
    for (;;) {
        std::chrono::steady_clock::duration every;
        {
            auto state = weak.lock();
            if (!state) co_return;
            every = state->limits.peer_check;
        }
        // A timer, not a wait for readable bytes: the bytes a peer wrote before its end stay
        // for the task, and would make such a wait return at once.
        co_await async::sleep(every);
        auto state = weak.lock();
        if (!state) co_return;
        auto entries = co_await state->entries.lock();
        state->drop_abandoned(*entries);
        if (entries->empty()) {
            state->watching = false;
            co_return;
        }
    }
}

}  // namespace tavirin
