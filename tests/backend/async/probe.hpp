#pragma once
// Test helpers: a counter that tests wait on with a deadline, a guard that counts its end, and
// a task that is done at once.

#include <asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavirin::async::testing {

using namespace std::chrono_literals;

// Finishes at once: the branch of a select that wins when nothing else is ready.
inline asio::awaitable<void> ready() {
    co_return;
}

class Probe {
public:
    void hit() {
        std::lock_guard lock(mutex_);
        ++count_;
        cv_.notify_all();
    }
    int count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // True once the count has reached `n`; false when the deadline passed first.
    bool wait_for(int n, std::chrono::milliseconds deadline = 10s) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, deadline, [&] { return count_ >= n; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    int count_ = 0;
};

// An exit guard: counts on the probe when it goes, whichever way its frame ends.
class ExitGuard {
public:
    explicit ExitGuard(Probe& probe) : probe_(&probe) {}
    ExitGuard(const ExitGuard&) = delete;
    ExitGuard& operator=(const ExitGuard&) = delete;
    ~ExitGuard() { probe_->hit(); }

private:
    Probe* probe_;
};

}  // namespace tavirin::async::testing
