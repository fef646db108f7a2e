#include "core/partial_receives.hpp"

namespace tavirin {

PartialReceiveClaim::~PartialReceiveClaim() {
    if (owner_ != nullptr) owner_->release(name_);
}

std::optional<PartialReceiveClaim> PartialReceives::claim(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (!names_.insert(name).second) return std::nullopt;
    return PartialReceiveClaim(this, name);
}

void PartialReceives::release(const std::string& name) {
    std::lock_guard lock(mutex_);
    names_.erase(name);
}

}  // namespace tavirin
