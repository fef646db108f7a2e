#include "core/open_receives.hpp"

#include <algorithm>
#include <iterator>

#include "core/largest_holder.hpp"

namespace tavirin {

OpenReceives::Place::~Place() {
    if (owner_) owner_->release(order_);
}

std::optional<OpenReceives::Place> OpenReceives::admit(const asio::ip::address& from,
                                                       Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto staying = [](const Entry& e) { return !e.giving_up; };
    const auto held =
        static_cast<std::size_t>(std::count_if(open_.begin(), open_.end(), [&](const Entry& e) {
            return staying(e) && e.address == from;
        }));
    const auto kept = static_cast<std::size_t>(std::count_if(open_.begin(), open_.end(), staying));
    if (kept >= bound_) {
        auto oldest = oldest_of_largest_holder(
            open_.begin(), open_.end(), [](const Entry& e) { return e.address; }, staying);
        if (oldest == open_.end()) return std::nullopt;
        const auto most =
            static_cast<std::size_t>(std::count_if(open_.begin(), open_.end(), [&](const Entry& e) {
                return staying(e) && e.address == oldest->address;
            }));
        // A place changes hands only when the shares end strictly fairer: the newcomer's
        // address, with the place, still holds fewer than the victim's keeps. Otherwise (its
        // own address holds the most, or one place would only move the imbalance) the offer is
        // refused for now, so that places never swap back and forth between re-offers. Where
        // every address holds one, one that holds none takes its turn.
        if (held + 1 >= most && !(held == 0 && takes_turn(from, *oldest, now))) {
            return std::nullopt;
        }
        oldest->giving_up = true;
        oldest->give_up.fire();
    }
    waiting_.erase(from);
    const std::uint64_t order = next_order_++;
    open_.push_back(Entry{order, from, async::Signal(), now});
    return Place(shared_from_this(), order, open_.back().give_up);
}

bool OpenReceives::takes_turn(const asio::ip::address& from, const Entry& oldest,
                              Clock::time_point now) {
    waiting_[from] = now;
    auto first = last_turn_ ? waiting_.upper_bound(*last_turn_) : waiting_.begin();
    if (first == waiting_.end()) first = waiting_.begin();
    // Those ahead that stopped offering have gone elsewhere or given up; `from` stops the walk.
    while (now - first->second > keeps_waiting) {
        first = waiting_.erase(first);
        if (first == waiting_.end()) first = waiting_.begin();
    }
    // The farthest in the round is forgotten; it keeps its rank, which is its address.
    if (waiting_.size() > most_waiting) {
        waiting_.erase(std::prev(first == waiting_.begin() ? waiting_.end() : first));
    }
    // Every place is held by an address holding one (the largest holds one), oldest first.
    if (first->first != from || now - oldest.since < turn) return false;
    waiting_.erase(first);
    last_turn_ = from;
    return true;
}

void OpenReceives::release(std::uint64_t order) {
    std::lock_guard lock(mutex_);
    auto it =
        std::find_if(open_.begin(), open_.end(), [&](const Entry& e) { return e.order == order; });
    if (it != open_.end()) open_.erase(it);
}

}  // namespace tavirin
