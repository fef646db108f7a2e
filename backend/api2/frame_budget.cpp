#include "api2/frame_budget.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <vector>

#include "async/signal.hpp"

namespace tavirin::api2 {

struct FrameBudget::State {
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::uint64_t id;
        Clock::time_point began;
        std::size_t held = 0;
        bool whole = false;
        async::Signal ended{};
    };

    explicit State(FrameLimits l) : limits(std::move(l)) {}

    Clock::time_point now() const { return limits.clock ? limits.clock() : Clock::now(); }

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

namespace {

// The time a frame's rate is measured over is at least this long: a frame that has just begun
// is not infinitely fast.
constexpr std::chrono::steady_clock::duration shortest_age = std::chrono::milliseconds(1);

}  // namespace

FrameBudget::FrameBudget(FrameLimits limits) : state_(std::make_shared<State>(std::move(limits))) {}

const FrameLimits& FrameBudget::limits() const {
    return state_->limits;
}

std::size_t FrameBudget::held() const {
    std::lock_guard lock(state_->mutex);
    return state_->held;
}

FrameBudget::Share FrameBudget::open() const {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t id = ++state_->last_id;
    state_->entries.push_back({id, state_->now()});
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
    {
        std::lock_guard lock(state_->mutex);
        const auto self = state_->find(id_);
        if (self == state_->entries.end()) return false;
        auto& entries = state_->entries;
        const std::size_t budget = state_->limits.held_bytes;
        if (state_->held + bytes > budget) {
            // The bytes per second of each frame since it began, this one's with the bytes it
            // asks for.
            const auto now = state_->now();
            const auto rate = [&](const State::Entry& entry, std::size_t asked) {
                const auto age = std::max(now - entry.began, shortest_age);
                return static_cast<double>(entry.held + asked) /
                       std::chrono::duration<double>(age).count();
            };
            const double own = rate(*self, bytes);
            // Frames that hold nothing free nothing by ending; whole ones keep theirs.
            std::vector<std::pair<double, std::list<State::Entry>::iterator>> slower;
            for (auto it = entries.begin(); it != entries.end(); ++it) {
                if (it == self || it->held == 0 || it->whole) continue;
                if (const double r = rate(*it, 0); r < own) slower.emplace_back(r, it);
            }
            std::stable_sort(slower.begin(), slower.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            std::size_t going = 0;
            std::size_t freed = 0;
            while (state_->held - freed + bytes > budget && going < slower.size()) {
                freed += slower[going++].second->held;
            }
            // Nothing gives up for a frame that would not fit anyway.
            if (state_->held - freed + bytes > budget) return false;
            for (std::size_t i = 0; i < going; ++i) {
                const auto gone = slower[i].second;
                state_->held -= gone->held;
                given_up.push_back(gone->ended);
                entries.erase(gone);
            }
        }
        self->held += bytes;
        state_->held += bytes;
    }
    for (auto& signal : given_up) signal.fire();
    return true;
}

void FrameBudget::Share::whole() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    const auto self = state_->find(id_);
    if (self != state_->entries.end()) self->whole = true;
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
