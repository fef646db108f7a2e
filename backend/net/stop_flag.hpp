#pragma once
// A stop request for a plain thread that polls: its waits end at once when stop is asked.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavirin::net {

class StopFlag {
public:
    void request() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
    }

    bool requested() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

    // Waits up to `period`; true when stop was asked.
    bool wait_for(std::chrono::milliseconds period) {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, period, [this] { return stopped_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
};

}  // namespace tavirin::net
