#include "api2/frame_budget.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <vector>

#include "async/signal.hpp"
#include "core/recent_bytes.hpp"

namespace tavirin::api2 {

namespace {

// Of the bytes a frame asks for, at most this many count as come: a frame that has just begun
// (its first body is this large) outpaces one that has been silent for a few milliseconds, but
// a slow frame does not make itself fast by asking for much.
constexpr std::size_t asked_as_come = 8 * 1024;

}  // namespace

struct FrameBudget::State {
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::uint64_t id;
        Clock::time_point began;
        std::size_t held = 0;
        RecentBytes came{began};
        bool whole = false;
        async::Signal ended{};

        // Its bytes per second lately, with `asked` more counted as come just now (up to
        // asked_as_come): its recent bytes over its age, or over the span once it is older.
        // Without bytes asked for, never more than its last piece per the time since it came: a
        // frame that stalled falls behind at once, however fast its bytes came before.
        double pace(Clock::time_point now, std::size_t asked) const {
            const RecentBytes::Seconds age = std::clamp<RecentBytes::Seconds>(
                now - began, RecentBytes::shortest_time, RecentBytes::span);
            const double come = came.at(now) + static_cast<double>(std::min(asked, asked_as_come));
            const double lately = come / age.count();
            if (asked > 0) return lately;
            return std::min(lately, came.since_last(now));
        }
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
    const auto now = state_->now();
    state_->entries.push_back({.id = id, .began = now, .came = RecentBytes(now)});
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
            const auto now = state_->now();
            const double own = self->pace(now, bytes);
            // Frames that hold nothing free nothing by ending; whole ones keep theirs.
            std::vector<std::pair<double, std::list<State::Entry>::iterator>> slower;
            for (auto it = entries.begin(); it != entries.end(); ++it) {
                if (it == self || it->held == 0 || it->whole) continue;
                if (const double pace = it->pace(now, 0); pace < own) slower.emplace_back(pace, it);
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

void FrameBudget::Share::came(std::size_t bytes) {
    if (!state_ || bytes == 0) return;
    std::lock_guard lock(state_->mutex);
    const auto self = state_->find(id_);
    if (self == state_->entries.end()) return;
    self->came.came(state_->now(), bytes);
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
