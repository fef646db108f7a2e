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
        if (held + 1 >= most && !(held == 0 && takes_turn(from, now))) {
            return std::nullopt;
        }
        oldest->giving_up = true;
        oldest->give_up.fire();
    }
    if (auto w = waiting_.find(from); w != waiting_.end()) stop_waiting(w);
    called_.erase(from);
    const std::uint64_t order = next_order_++;
    open_.push_back(Entry{order, from, async::Signal(), now});
    return Place(shared_from_this(), order, open_.back().give_up);
}

bool OpenReceives::takes_turn(const asio::ip::address& from, Clock::time_point now) {
    // Those that stopped offering have gone elsewhere or given up.
    while (!by_offer_.empty() && now - by_offer_.begin()->first > keeps_waiting) {
        stop_waiting(waiting_.find(by_offer_.begin()->second));
    }
    std::erase_if(called_, [&](const auto& c) { return now - c.second > keeps_waiting; });
    if (auto c = called_.find(from); c != called_.end()) {
        c->second = now;
    } else {
        auto [w, added] = waiting_.try_emplace(from, now);
        if (!added) {
            by_offer_.erase({w->second, from});
            w->second = now;
        }
        by_offer_.emplace(now, from);
    }
    // Every place is held by an address holding one, oldest first: each that has had its turn
    // calls the next address in the round, once.
    const auto ready =
        static_cast<std::size_t>(std::count_if(open_.begin(), open_.end(), [&](const Entry& e) {
            return !e.giving_up && now - e.since >= turn;
        }));
    while (called_.size() < ready && !waiting_.empty()) {
        auto next = next_in_round();
        last_turn_ = next->first;
        called_.emplace(next->first, next->second);
        stop_waiting(next);
    }
    if (waiting_.size() > most_waiting) forget_one_waiting(now);
    // A called address takes the oldest place, which has had its turn if any has.
    auto called = called_.find(from);
    if (called == called_.end() || ready == 0) return false;
    called_.erase(called);
    return true;
}

void OpenReceives::forget_one_waiting(Clock::time_point now) {
    // One that let two pauses go by without an offer has most likely stopped; one that has not
    // will be called no sooner than the farthest.
    if (now - by_offer_.begin()->first > 2 * longest_pause) {
        stop_waiting(waiting_.find(by_offer_.begin()->second));
        return;
    }
    // The farthest in the round: the last before the next one it calls.
    auto next = next_in_round();
    stop_waiting(std::prev(next == waiting_.begin() ? waiting_.end() : next));
}

OpenReceives::Waiting::iterator OpenReceives::next_in_round() {
    auto next = last_turn_ ? waiting_.upper_bound(*last_turn_) : waiting_.begin();
    return next == waiting_.end() ? waiting_.begin() : next;
}

void OpenReceives::stop_waiting(Waiting::iterator it) {
    by_offer_.erase({it->second, it->first});
    waiting_.erase(it);
}

void OpenReceives::release(std::uint64_t order) {
    std::lock_guard lock(mutex_);
    auto it =
        std::find_if(open_.begin(), open_.end(), [&](const Entry& e) { return e.order == order; });
    if (it != open_.end()) open_.erase(it);
}

}  // namespace tavirin
