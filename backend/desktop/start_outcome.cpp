/*
 * A one-shot latch: the first decision is stored under a mutex and wakes every waiter.
 */
#include "desktop/start_outcome.hpp"

namespace tavirin::desktop {

void StartOutcome::decide(std::optional<std::string> failure) {
    {
        std::lock_guard lock(mutex_);
        if (decided_) return;
        decided_ = true;
        failure_ = std::move(failure);
    }
    decided_cv_.notify_all();
}

const std::optional<std::string>& StartOutcome::wait() {
    std::unique_lock lock(mutex_);
    decided_cv_.wait(lock, [this] { return decided_; });
    // Readable after the lock is gone, because failure_ is not written again once decided_ is set.
    return failure_;
}

}  // namespace tavirin::desktop
