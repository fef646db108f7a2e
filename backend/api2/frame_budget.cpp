#include "api2/frame_budget.hpp"

#include <list>
#include <mutex>
#include <vector>

#include "async/signal.hpp"
#include "core/largest_holder.hpp"

namespace tavirin::api2 {

struct FrameBudget::State {
    struct Entry {
        std::uint64_t id;
        asio::ip::address peer;
        std::size_t held;
        async::Signal ended;
    };

    explicit State(FrameLimits l) : limits(l) {}

    const FrameLimits limits;
    mutable std::mutex mutex;
    std::size_t held = 0;
    std::uint64_t last_id = 0;
    // Oldest first.
    std::list<Entry> entries;

    std::list<Entry>::iterator find(std::uint64_t id) {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->id == id) return it;
        }
        return entries.end();
    }
};

FrameBudget::FrameBudget(FrameLimits limits) : state_(std::make_shared<State>(limits)) {}

const FrameLimits& FrameBudget::limits() const {
    return state_->limits;
}

std::size_t FrameBudget::held() const {
    std::lock_guard lock(state_->mutex);
    return state_->held;
}

FrameBudget::Share FrameBudget::open(asio::ip::address peer) const {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t id = ++state_->last_id;
    state_->entries.push_back({id, peer, 0, async::Signal()});
    return Share(state_, id);
}

FrameBudget::Share::~Share() {
    give_back();
}

FrameBudget::Share& FrameBudget::Share::operator=(Share&& other) noexcept {
    if (this == &other) return *this;
    give_back();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
    return *this;
}

void FrameBudget::Share::give_back() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    const auto self = state_->find(id_);
    if (self == state_->entries.end()) return;  // it gave up, its bytes already handed back
    state_->held -= self->held;
    state_->entries.erase(self);
}

bool FrameBudget::Share::grow(std::size_t bytes) {
    // Fired once the lock is gone: a woken frame may come back for its share at once.
    std::vector<async::Signal> given_up;
    bool granted = false;
    {
        std::lock_guard lock(state_->mutex);
        const auto self = state_->find(id_);
        if (self == state_->entries.end()) return false;
        auto& entries = state_->entries;
        const std::size_t budget = state_->limits.held_bytes;
        for (;;) {
            if (state_->held + bytes <= budget) {
                self->held += bytes;
                state_->held += bytes;
                granted = true;
                break;
            }
            // Frames that hold nothing free nothing by ending.
            const auto gone = oldest_of_largest_holder(
                entries.begin(), entries.end(),
                [](const State::Entry& entry) -> const asio::ip::address& { return entry.peer; },
                [&](const State::Entry& entry) { return entry.held > 0 || entry.id == id_; },
                [&](const State::Entry& entry) {
                    return entry.held + (entry.id == id_ ? bytes : 0);
                });
            if (gone == entries.end() || gone->id == id_) break;
            state_->held -= gone->held;
            given_up.push_back(gone->ended);
            entries.erase(gone);
        }
    }
    for (auto& signal : given_up) signal.fire();
    return granted;
}

asio::awaitable<void> FrameBudget::Share::ended() const {
    async::Signal signal;
    {
        std::lock_guard lock(state_->mutex);
        const auto self = state_->find(id_);
        // A frame that has given up already: at once.
        if (self == state_->entries.end()) co_return;
        signal = self->ended;
    }
    co_await signal.wait();
}

}  // namespace tavirin::api2
