/*
 * Keeps a count of claims for each held name under one mutex. Claiming adds to it, a claim's
 * destructor takes one off, and the name is free once the count is zero.
 */
#include "core/partial_receives.hpp"

namespace tavirin {

// A moved-from claim has a null owner, so a name is released once however often its claim moves.
PartialReceiveClaim::~PartialReceiveClaim() {
    if (owner_ != nullptr) owner_->release(name_);
}

std::optional<PartialReceiveClaim> PartialReceives::claim(const std::string& name,
                                                          std::optional<PartialHolder> holder) {
    std::lock_guard lock(mutex_);
    if (!names_.try_emplace(name, Held{holder, 1}).second) return std::nullopt;
    return PartialReceiveClaim(this, name);
}

std::optional<PartialReceiveClaim> PartialReceives::claim_for_removal(const std::string& name,
                                                                      const PartialHolder& holder) {
    std::lock_guard lock(mutex_);
    // Starts at 0 because the increment below serves both cases: a free name goes to 1, one held
    // by the record's own attempt from 1 to 2.
    auto [at, added] = names_.try_emplace(name, Held{holder, 0});
    if (!added && at->second.holder != holder) return std::nullopt;
    ++at->second.claims;
    return PartialReceiveClaim(this, name);
}

void PartialReceives::release(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto at = names_.find(name);
    if (at != names_.end() && --at->second.claims == 0) names_.erase(at);
}

}  // namespace tavirin
